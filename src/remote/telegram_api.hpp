#pragma once
// Calls to the Telegram Bot API: "{api_base}/bot{token}/{method}" with a JSON body. Error texts never
// carry the token (it is part of every request address).
#include "core/json.hpp"

#include <string>
#include <vector>

namespace dz::remote {

inline constexpr std::size_t kTelegramPieceChars = 3500;
inline constexpr double kTelegramSendTimeoutSec = 25.0;

// One Bot API call: (true, the answer object) or (false, the error text). The time-out is clamped
// to 5..120 s.
OpResult telegram_api_request(const std::string& api_base, const std::string& token,
                              const std::string& method, const Json& payload = Json::object(),
                              double timeout_sec = 35.0);

// The pieces a reply is sent in: the trimmed text ("(empty)" when nothing is left) cut every 3500
// characters.
std::vector<std::string> split_telegram_text(const std::string& text);

// `send_telegram_message`: every piece in order with `sendMessage`; the first refused piece ends the call
// with its error (later pieces are not sent).
OpResult send_telegram_message(const std::string& api_base, const std::string& token,
                               const std::string& chat_id, const std::string& text);

// `text` with the token, and any "/bot<token>/" path segment, replaced by "***".
std::string scrub_telegram_token(std::string text, const std::string& token);

} // namespace dz::remote
