#include "webtools/settings.hpp"
#include "webtools/services.hpp"

#include <mutex>

namespace dz::webtools {

namespace {
std::mutex g_mu;
WebtoolsSettings g_settings;
WebtoolsServices g_services;
} // namespace

WebtoolsSettings webtools_settings() {
    std::lock_guard lock(g_mu);
    return g_settings;
}

void set_webtools_settings(const WebtoolsSettings& settings) {
    std::lock_guard lock(g_mu);
    g_settings = settings;
}

void set_webtools_services(WebtoolsServices services) {
    std::lock_guard lock(g_mu);
    g_services = std::move(services);
}

WebtoolsServices webtools_services() {
    std::lock_guard lock(g_mu);
    return g_services;
}

} // namespace dz::webtools
