/*
 * Keeps the installed policy hooks in one file-local slot: install_policy_hooks replaces them,
 * policy_hooks reads them back.
 */
#include "core/hook_slot.hpp"
#include "security/policy.hpp"

namespace dz::security {

namespace {
HookSlot<PolicyHooks> g_hooks;
} // namespace

void install_policy_hooks(PolicyHooks hooks) {
    g_hooks.set(std::move(hooks));
}

PolicyHooks policy_hooks() {
    return g_hooks.get();
}

} // namespace dz::security
