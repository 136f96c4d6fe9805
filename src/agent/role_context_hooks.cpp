/*
 * Stores the prompt renderer and the context bundle builder in two process-wide HookSlot holders.
 * Each setter replaces its function and each getter returns the current one, so callers always get
 * whatever was installed last.
 */
#include "agent/role_context_hooks.hpp"

#include "core/hook_slot.hpp"

namespace dz::agent {

namespace {
HookSlot<MainPromptRenderer> g_renderer;
HookSlot<ContextBundleBuilder> g_builder;
} // namespace

void set_main_prompt_renderer(MainPromptRenderer fn) {
    g_renderer.set(std::move(fn));
}

void set_context_bundle_builder(ContextBundleBuilder fn) {
    g_builder.set(std::move(fn));
}

MainPromptRenderer main_prompt_renderer() {
    return g_renderer.get();
}

ContextBundleBuilder context_bundle_builder() {
    return g_builder.get();
}

} // namespace dz::agent
