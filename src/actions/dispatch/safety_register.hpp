#pragma once
// The frame's checks (check_permission and check_repeat_guard, declared in registry.hpp) live in
// safety_register.cpp; register_safety adds the repeat guard's fields to the agent-state snapshot.
#include "actions/dispatch/registry.hpp"

namespace dz::actions {

void register_safety();

} // namespace dz::actions
