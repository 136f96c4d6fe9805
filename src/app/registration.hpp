#pragma once

namespace dz::app {

// Calls the register function of every module built into this program (handlers, hooks, sections).
void register_all_modules();

// The safety part of it alone, with every upward hook of app/wiring.cpp: the dispatcher's permission and
// repeat-guard gates and the policy's checks where commands, code and tool helpers run. Without it every
// action is refused, never allowed.
void register_safety_wiring();

} // namespace dz::app
