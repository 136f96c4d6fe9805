#pragma once
// Every call a module makes into a module beside or above it, in one place: the services a module takes
// when the app builds or registers it, made here from the other modules' functions. Everything else is a
// direct call downward, or a registration in a module's handler, helper, route or section table.
#include "remote/telegram_bot.hpp"
#include "scheduling/daily_log.hpp"
#include "webtools/services.hpp"

namespace dz::app {

// The console's quit button: the app's orderly shutdown.
void register_quit_route();

// The chat providers as the web tools reach them (a model turn, the images API key).
webtools::WebtoolsServices webtools_services();
// The request router as the daily summary of the scheduling loops asks it.
scheduling::RequestRouter scheduling_router();
// The conversation pipeline, the active provider and the console address as the Telegram bot uses them.
remote::TelegramBotServices telegram_services();

} // namespace dz::app
