/*
 * Registers both remote settings files as secret files and installs the notify action handler. It
 * then prepares the settings files, logging a warning if that throws.
 */
#include "remote/register.hpp"

#include "actions/dispatch/registry.hpp"
#include "core/json_store.hpp"
#include "core/log.hpp"
#include "remote/remote_channels.hpp"
#include "remote/telegram_settings.hpp"

namespace dz::remote {

void register_remote() {
    register_secret_file_name(kTelegramFileName);
    register_secret_file_name(kRemoteChannelsFileName);
    actions::register_action_handler(
        "notify", [](const actions::HandlerCall& call) { return execute_notify_runtime(call.payload); });
    try {
        ensure_remote_channels_file(); // writes the Telegram file too
    } catch (const std::exception& e) {
        log_warn(std::string("[REMOTE] settings files could not be prepared: ") + e.what(), "remote");
    }
}

} // namespace dz::remote
