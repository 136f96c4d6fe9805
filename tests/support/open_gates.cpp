#include "support/open_gates.hpp"

#include "actions/registry.hpp"

namespace dz::testing {

void allow_every_action() {
    auto allow = [](const Json&, const std::string&) { return actions::GateDecision{}; };
    actions::set_permission_gate(allow);
    actions::set_repeat_guard_gate(allow);
}

} // namespace dz::testing
