#pragma once
// The Telegram settings file `telegram_remote.json`: the master copy of the bot's settings, mirrored into
// the `telegram` entry of the remote channels file.
#include "core/json.hpp"

#include <filesystem>
#include <string>

namespace dz::remote {

inline constexpr const char* kTelegramFileName = "telegram_remote.json";
inline constexpr const char* kTelegramDefaultApiBase = "https://api.telegram.org";

std::filesystem::path telegram_remote_file();

// The exact shape: enabled, bot_token (also read from `token`), allowed_chat_id (also `chat_id`),
// execute_actions, last_update_id, api_base (the Bot API address; tests point it at an emulator).
Json normalize_telegram_settings(const Json& raw);
// `ensure_telegram_remote_file`: the normalised settings, written back when the file differed.
Json ensure_telegram_remote_file();
// `save_telegram_remote_config`: saved normalised, owner-only.
void save_telegram_remote_config(const Json& settings);
// Stores the highest handled update id, unless the token changed since the round that handled it read
// the settings (a token change starts the new bot's updates from the beginning).
void store_telegram_update_offset(const std::string& round_token, long long last_update_id);

// `set_remote_control_config`: any of enabled, bot_token, allowed_chat_id, execute_actions (and
// api_base); the offset returns to 0 when the token changed. The channels file's Telegram entry follows.
OpResult set_remote_control_config(const Json& payload);

// The token with all but its first 4 and last 2 characters hidden (empty stays empty).
std::string mask_token(const std::string& token);

} // namespace dz::remote
