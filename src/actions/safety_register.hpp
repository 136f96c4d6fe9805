#pragma once
// Wires the safety checks into the dispatcher frame: the permission gate (security policy) and the
// repeat-guard gate, the policy's protection rule into the core's writable-path check, the action-type
// detection into the permission decision, and the guard's fields into the agent-state snapshot.

namespace dz::actions {

void register_safety();

} // namespace dz::actions
