#include "agent/role_context_hooks.hpp"

#include <mutex>

namespace dz::agent {

namespace {
std::mutex g_mu;
MainPromptRenderer g_renderer;
ContextBundleBuilder g_builder;
} // namespace

void set_main_prompt_renderer(MainPromptRenderer fn) {
    std::lock_guard lock(g_mu);
    g_renderer = std::move(fn);
}

void set_context_bundle_builder(ContextBundleBuilder fn) {
    std::lock_guard lock(g_mu);
    g_builder = std::move(fn);
}

MainPromptRenderer main_prompt_renderer() {
    std::lock_guard lock(g_mu);
    return g_renderer;
}

ContextBundleBuilder context_bundle_builder() {
    std::lock_guard lock(g_mu);
    return g_builder;
}

} // namespace dz::agent
