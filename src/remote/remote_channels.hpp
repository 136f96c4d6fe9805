#pragma once
// The remote channels file `remote_channels.json` (Telegram, Discord, Slack, LINE, a generic webhook),
// sending one message to one channel, the `notify` action and the secret test of incoming messages.
#include "core/json.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace dz::remote {

inline constexpr const char* kRemoteChannelsFileName = "remote_channels.json";
inline constexpr const char* kLineDefaultApiBase = "https://api.line.me";
inline constexpr double kChannelHttpTimeoutSec = 20.0;
inline constexpr std::size_t kLineTextLimit = 5000;

std::filesystem::path remote_channels_file();

// The channel object (name -> entry) with exactly the five known channels, each over its defaults.
// Accepts {"channels": {...}} or the channel object itself.
Json normalize_remote_channels(const Json& raw);
// `ensure_remote_channels_file`: {"channels": ...} with the Telegram entry refreshed from the Telegram
// file; rewritten when it changed.
Json ensure_remote_channels_file();
// `save_remote_channels_config`: saves the Telegram entry into the Telegram file (its offset and API
// address stay unless the token changed) and the channels file; answers the saved document.
Json save_remote_channels_config(const Json& document);
// Load, change (the channel object) and save under the file's lock.
Json update_remote_channels(const std::function<void(Json& channels)>& change);
// `set_remote_channels_config`: merges each given entry over the current one, field by field.
OpResult set_remote_channels_config(const Json& payload);

// `send_remote_channel_message`: (ok, result text).
OpResult send_remote_channel_message(const std::string& channel, const std::string& text);
// Sends a notify action to its channels: (overall ok, {message, results}).
OpResult run_notify_channels(const Json& action);
// `execute_notify_runtime`: the same, any unexpected failure turned into (false, its text).
OpResult execute_notify_runtime(const Json& action);

// Whether an incoming message may pass: with a configured secret, the provided one must equal it (compared in
// constant time); without one, only a caller that passes the web API access rule is accepted.
bool remote_channel_secret_ok(const Json& entry, const std::string& provided, bool passes_access_rule);

} // namespace dz::remote
