#pragma once

namespace dz::app {

// Calls the register function of every module built into this program (handlers, helpers, routes,
// sections), and the start-up and shutdown steps of the long-lived objects the app owns (the scheduling
// loops, the Telegram bot).
void register_all_modules();

} // namespace dz::app
