#pragma once
// Every call a module makes into a module above it, in one place. A lower module names what it calls
// upward in one hooks struct (or the services it takes at registration); the functions below build each
// from the upper modules' functions. Everything else is a direct call downward, or a registration in a
// module's handler, helper or section table.
#include "remote/telegram_bot.hpp"
#include "scheduling/daily_log.hpp"
#include "webtools/services.hpp"

namespace dz::app {

// The hooks of the executor frame (actions), the security policy, the Python helpers, the agent-state
// views (tasks) and the web console, each installed with one call.
void install_module_hooks();

// The chat providers as the web tools reach them (a model turn, the images API key).
webtools::WebtoolsServices webtools_services();
// The request router as the daily summary of the scheduling loops asks it.
scheduling::RequestRouter scheduling_router();
// The conversation pipeline, the active provider and the console address as the Telegram bot uses them.
remote::TelegramBotServices telegram_services();

} // namespace dz::app
