#pragma once

namespace dz::app {

// Calls the register function of every module built into this program (handlers, helpers, routes,
// sections), and the start-up and shutdown steps of the long-lived objects the app owns (the scheduling
// loops, the Telegram bot).
void register_all_modules();

// The safety part of it alone: the repeat guard's fields of the agent-state snapshot. The checks themselves
// (tool permissions, repeat guard, command and code analysis) are direct calls and need no registration.
void register_safety_wiring();

} // namespace dz::app
