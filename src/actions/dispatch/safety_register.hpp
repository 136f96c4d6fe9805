#pragma once
// The executor frame's checks, run before every action: the security policy's tool permissions, then the
// repeat guard. register_safety adds the guard's fields to the agent-state snapshot.
#include "core/json.hpp"

#include <string>

namespace dz::actions {

struct GateDecision {
    bool allowed = true;
    std::string reason;    // refusal text (the guard's message for the repeat guard)
    Json guard_info;       // guard information record, for repeat-guard refusals
    std::string signature; // guard signature, for the log line
};

// `type`: the type the frame gave the action, handed to the checks for an action written without one.
GateDecision check_permission(const Json& action, const std::string& type);
GateDecision check_repeat_guard(const Json& action, const std::string& type);

void register_safety();

} // namespace dz::actions
