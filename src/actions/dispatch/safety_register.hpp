#pragma once
// The checks the app installs into the dispatcher frame (ExecutorHooks in registry.hpp): the permission
// gate (the security policy's tool permissions) and the repeat-guard gate. register_safety adds the
// guard's fields to the agent-state snapshot.
#include "actions/dispatch/registry.hpp"

namespace dz::actions {

GateDecision policy_permission_gate(const Json& action, const std::string& type);
GateDecision repeat_guard_gate(const Json& action, const std::string& type);

void register_safety();

} // namespace dz::actions
