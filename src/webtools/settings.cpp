/*
 * Keeps one process-wide WebtoolsSettings behind a mutex; readers get a copy and writers replace
 * it whole, so no reader sees a half-written value.
 */
#include "webtools/settings.hpp"

#include <mutex>

namespace dz::webtools {

namespace {
std::mutex g_mu;
WebtoolsSettings g_settings;
} // namespace

WebtoolsSettings webtools_settings() {
    std::lock_guard lock(g_mu);
    return g_settings;
}

void set_webtools_settings(const WebtoolsSettings& settings) {
    std::lock_guard lock(g_mu);
    g_settings = settings;
}

} // namespace dz::webtools
