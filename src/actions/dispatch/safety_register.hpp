#pragma once
// The executor frame's checks, run before every action: the security policy's tool permissions, then the
// repeat guard. register_safety adds the guard's fields to the agent-state snapshot.
#include "actions/dispatch/repeat_guard.hpp"
#include "core/json.hpp"
#include "security/policy.hpp"

#include <string>

namespace dz::actions {

// `type`: the type the frame gave the action, handed to the checks for an action written without one.
security::PermissionDecision check_permission(const Json& action, const std::string& type);
GuardDecision check_repeat_guard(const Json& action, const std::string& type);

void register_safety();

} // namespace dz::actions
