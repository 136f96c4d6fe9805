/*
 * Copies the current executor hooks, edits the copy and reinstalls it, so other hook members
 * survive. allow_every_action() uses this to make both gates return a default GateDecision.
 */
#include "support/open_gates.hpp"

namespace dz::testing {

void allow_every_action() {
    auto allow = [](const Json&, const std::string&) { return actions::GateDecision{}; };
    change_executor_hooks([&](actions::ExecutorHooks& h) {
        h.permission_gate = allow;
        h.repeat_guard_gate = allow;
    });
}

void change_executor_hooks(const std::function<void(actions::ExecutorHooks&)>& change) {
    actions::ExecutorHooks hooks = actions::executor_hooks();
    change(hooks);
    actions::install_executor_hooks(std::move(hooks));
}

} // namespace dz::testing
