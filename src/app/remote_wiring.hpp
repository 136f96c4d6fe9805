#pragma once

namespace dz::app {

// The remote channels and the Telegram bot: the `notify` action, the bot (built here over the
// conversation pipeline, its loop started with the agent) and the routes on which
// the user of this machine sees pending pairings and binds a chat.
void wire_remote();

} // namespace dz::app
