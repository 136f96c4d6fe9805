#pragma once
// Who may use the web API: the security file, the locality test, token extraction and the access rule.
#include "core/json.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace dz::web {

// What the access rule looks at in a request. Header names are lower-case.
struct RequestView {
    std::string peer;           // the connection's peer address
    bool absolute_form = false; // the request line named a full URL, as only requests to a proxy do
    std::multimap<std::string, std::string> headers;
    std::multimap<std::string, std::string> query;
    Json body = Json::object(); // the JSON body when it was one, else an empty object
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    // The value of a header sent exactly once; nothing when it is missing or repeated.
    std::optional<std::string> single_header(std::string_view name) const;
    std::string query_value(std::string_view name) const;
};

Json normalize_web_security(const Json& raw);
Json ensure_web_security_file();
// `set_web_security_config`: (ok, "web security updated", masked object).
struct SecurityUpdate {
    bool ok;
    std::string message;
    Json masked;
};
// Switching public access on is refused (nothing saved) unless the resulting token is strong.
SecurityUpdate set_web_security_config(const Json& payload);

// A token fit to guard the console on the internet: at least 24 characters, not a short pattern repeated
// (at least 8 different characters).
inline constexpr std::size_t kMinPublicTokenChars = 24;
bool strong_web_token(std::string_view token);
inline constexpr const char* kWeakTokenRefusal =
    "公開存取需要至少 24 個隨機字元的 API token，請先產生或設定一個。";

std::string mask_secret_text(const Json& value, int head = 4, int tail = 2);

std::string extract_host(std::string_view text);
bool is_loopback_name(std::string_view host);
bool request_is_local(const RequestView& req);
std::string extract_request_token(const RequestView& req);

struct AccessDecision {
    bool allowed = true;
    int status = 200;
    std::string reason;
};
// `web_api_access_allowed`, with the security object given (re-read by the caller on every request).
AccessDecision web_api_access_allowed(const RequestView& req, const Json& security);
Json access_refusal_body(const std::string& reason);

} // namespace dz::web
