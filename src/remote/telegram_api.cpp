/*
 * Sends Bot API calls by posting a JSON body to an address built from the base, the token and a
 * method name, and turns the reply into an OpResult. The token and the base are checked before any
 * request goes out. Every error text passes through scrub_telegram_token, because the token sits
 * in the request address. Long replies are cut into pieces of kTelegramPieceChars code points and
 * sent with one sendMessage call each, in order, stopping at the first failure.
 */
#include "remote/telegram_api.hpp"

#include "core/http.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "remote/outgoing_url.hpp"

#include <algorithm>

namespace dz::remote {

namespace {

// Telegram tokens are "<digits>:<letters, digits, '_' and '-'>"; anything else could change the address.
bool token_is_well_formed(const std::string& token) {
    // An empty token also passes this check, so the caller has to test for emptiness first.
    return token.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ:_-") ==
           std::string::npos;
}

Json chat_id_value(const std::string& chat_id) {
    // Numeric ids are sent as JSON integers and any other text is sent as a string. Keeping the
    // size under 19 means at most 18 digits, or '-' plus 17, so stoll cannot overflow long long.
    // For example, "-1001234" becomes -1001234, and "@name" stays text. A lone "-" passes the
    // digit test from index 1, which is why it is excluded separately.
    if (!chat_id.empty() && chat_id.size() < 19 &&
        chat_id.find_first_not_of("0123456789", chat_id[0] == '-' ? 1 : 0) == std::string::npos &&
        chat_id != "-")
        return std::stoll(chat_id);
    return chat_id;
}

} // namespace

std::string scrub_telegram_token(std::string text, const std::string& token) {
    // The literal replacement runs first; the regex then catches any other "/bot…/" segment, such
    // as one carrying the untrimmed token.
    if (!token.empty()) text = replace_all(std::move(text), token, "***");
    static const Regex bot_segment(R"(/bot[^/\s"']+/)");
    return bot_segment.replace(text, "/bot***/");
}

OpResult telegram_api_request(const std::string& api_base, const std::string& token_in,
                              const std::string& method, const Json& payload, double timeout_sec) {
    const std::string token = trim(token_in);
    if (token.empty()) return OpResult::failure("telegram bot token is empty");
    if (!token_is_well_formed(token)) return OpResult::failure("telegram bot token is malformed");
    if (!outgoing_url_allowed(api_base))
        return OpResult::failure("telegram api_base must be an https address (or http on this machine)");
    http::Request req;
    req.method = "POST";
    req.url = api_base + "/bot" + token + "/" + method;
    req.headers = {{"Content-Type", "application/json"}};
    // Invalid UTF-8 in the payload is replaced instead of making dump throw, and non-ASCII text is
    // written as is.
    req.body = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    // For example, the default of 35 s stays 35, 2 s becomes 5 and 300 s becomes 120.
    req.timeout_sec = std::clamp(timeout_sec, 5.0, 120.0);
    req.follow_redirects = false; // a redirect would resend the token to another address
    req.max_body_bytes = 16 * 1024 * 1024;
    http::Response res = http::send(req);
    if (!res.ok)
        return OpResult::failure(scrub_telegram_token("telegram request failed: " + res.error, token));
    std::optional<Json> answer = parse_json(res.body);
    if (res.status >= 400)
        return OpResult::failure(scrub_telegram_token(
            "telegram http " + std::to_string(res.status) + ": " + short_text(res.body, 600), token));
    // A 2xx reply still counts as a failure unless its body is an object whose "ok" is true; the
    // error is the compacted answer, or the raw body quoted as a JSON string.
    if (!answer || !answer->is_object() || !json_bool(*answer, "ok"))
        return OpResult::failure(scrub_telegram_token(
            short_text(answer ? compact_json(*answer) : Json(res.body).dump(), 600), token));
    return OpResult::success(std::move(*answer));
}

std::vector<std::string> split_telegram_text(const std::string& text_in) {
    std::string text = trim(text_in);
    if (text.empty()) text = "(empty)";
    std::vector<std::string> pieces;
    // The text is cut on code points, so a multi-byte character is never split. For example, 7100
    // code points give pieces of 3500, 3500 and 100.
    std::u32string all = to_u32(text);
    for (std::size_t at = 0; at < all.size(); at += kTelegramPieceChars)
        pieces.push_back(from_u32(std::u32string_view(all).substr(at, kTelegramPieceChars)));
    return pieces;
}

OpResult send_telegram_message(const std::string& api_base, const std::string& token,
                               const std::string& chat_id, const std::string& text) {
    for (const std::string& piece : split_telegram_text(text)) {
        Json payload = {
            {"chat_id", chat_id_value(chat_id)}, {"text", piece}, {"disable_web_page_preview", true}};
        OpResult r = telegram_api_request(api_base, token, "sendMessage", payload, kTelegramSendTimeoutSec);
        if (!r.ok) return r;
    }
    return OpResult::success(true);
}

} // namespace dz::remote
