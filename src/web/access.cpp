#include "web/access.hpp"

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/file_identity.hpp"
#include "core/json_store.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <sys/stat.h>

namespace dz::web {

namespace {

fs::path security_file() {
    return data_file("web_security.json");
}

std::string token_text(const Json& v) {
    if (v.is_null()) return "";
    std::string t = trim(v.is_string() ? v.get<std::string>() : text_form(v));
    if (t == "__KEEP__" || t == "__MASKED__" || t == "***") return "";
    return t;
}

const Json* incoming_token(const Json& payload) {
    const Json* t = json_get(payload, "api_token");
    if (!t || t->is_null()) t = json_get(payload, "token");
    return t;
}

} // namespace

std::string RequestView::header(std::string_view name) const {
    auto it = headers.find(to_lower(name));
    return it == headers.end() ? "" : it->second;
}

bool RequestView::has_header(std::string_view name) const {
    return headers.count(to_lower(name)) > 0;
}

std::optional<std::string> RequestView::single_header(std::string_view name) const {
    auto [first, last] = headers.equal_range(to_lower(name));
    if (first == last || std::next(first) != last) return std::nullopt;
    return first->second;
}

std::string RequestView::query_value(std::string_view name) const {
    auto it = query.find(std::string(name));
    return it == query.end() ? "" : it->second;
}

Json normalize_web_security(const Json& raw) {
    Json out = Json{{"enable_public_tunnel", false},
                    {"require_token_for_api", true},
                    {"allow_localhost_without_token", true},
                    {"api_token", ""}};
    if (!raw.is_object()) return out;
    for (const char* key : {"enable_public_tunnel", "require_token_for_api", "allow_localhost_without_token"})
        if (raw.contains(key)) out[key] = json_truthy(raw[key]);
    if (const Json* t = incoming_token(raw)) out["api_token"] = token_text(*t);
    return out;
}

namespace {

// The access rule asks for the security object on every request. The file is looked at every time (a stat),
// and read and parsed again only when it is another file or was written since, so any change to it, by this
// process or another, applies to the next request. Time stamps are coarse, so a rewrite in place with the
// same size within one tick could look unchanged: the parsed object is also never older than a second.
std::mutex g_security_mu;
constexpr double kSecurityMaxAgeSec = 1.0;
std::optional<FileIdentity> g_security_identity;
double g_security_read_at = 0;
fs::path g_security_path;
Json g_security;

Json load_or_repair_security_file(const fs::path& file) {
    {
        LoadResult raw = load_json_checked(file);
        if (raw.status == LoadStatus::ok && raw.value == normalize_web_security(raw.value)) return raw.value;
    }
    FileLock lock(file);
    LoadResult raw = load_json_checked(file);
    Json normal = normalize_web_security(raw.value);
    if (raw.status != LoadStatus::io_error && (raw.status == LoadStatus::missing || raw.value != normal))
        save_json(file, normal, {.secret = true});
    return normal;
}

} // namespace

Json ensure_web_security_file() {
    fs::path file = security_file();
    auto before = identity_of(file);
    const double read_at = clock().monotonic_seconds();
    {
        std::lock_guard lock(g_security_mu);
        if (before && g_security_identity == before && g_security_path == file &&
            clock().monotonic_seconds() - g_security_read_at < kSecurityMaxAgeSec)
            return g_security;
    }
    Json value = load_or_repair_security_file(file);
    // Remembered only when the file did not change while it was read.
    auto after = identity_of(file);
    std::lock_guard lock(g_security_mu);
    if (after && (after == before || !before)) {
        g_security_identity = after;
        g_security_read_at = read_at;
        g_security_path = file;
        g_security = value;
    } else {
        g_security_identity.reset();
    }
    return value;
}

SecurityUpdate set_web_security_config(const Json& payload) {
    fs::path file = security_file();
    FileLock lock(file);
    Json stored = normalize_web_security(load_json(file));
    Json merged = stored;
    if (payload.is_object()) {
        for (const char* key :
             {"enable_public_tunnel", "require_token_for_api", "allow_localhost_without_token"})
            if (payload.contains(key)) merged[key] = payload[key];
        if (const Json* t = incoming_token(payload)) {
            std::string incoming = t->is_string() ? trim(t->get<std::string>()) : "";
            merged["api_token"] = incoming == "__KEEP__" ? stored["api_token"] : *t;
        }
    }
    Json saved = normalize_web_security(merged);
    // The console goes on the internet only behind a token that cannot be guessed.
    bool refused =
        json_bool(saved, "enable_public_tunnel") && !strong_web_token(json_str(saved, "api_token"));
    if (refused)
        saved = stored;
    else
        save_json(file, saved, {.secret = true});
    Json masked = saved;
    masked["token_masked"] = mask_secret_text(saved["api_token"]);
    masked["api_token"] = "";
    if (refused) return {false, kWeakTokenRefusal, masked};
    return {true, "web security updated", masked};
}

bool strong_web_token(std::string_view token) {
    std::u32string cps = to_u32(trim(token));
    if (cps.size() < kMinPublicTokenChars) return false;
    std::sort(cps.begin(), cps.end());
    return std::unique(cps.begin(), cps.end()) - cps.begin() >= 8;
}

std::string mask_secret_text(const Json& value, int head, int tail) {
    std::string text =
        trim(value.is_string() ? value.get<std::string>() : (value.is_null() ? "" : text_form(value)));
    if (text.empty()) return "";
    std::u32string cps = to_u32(text);
    long len = static_cast<long>(cps.size());
    // Short secrets are masked whole: a head and a tail of a short token would give most of it away.
    if (len < 16 || len <= std::max(4, head + tail)) return std::string(static_cast<std::size_t>(len), '*');
    long h = std::max(1, head);
    long stars = std::max(4L, len - head - tail);
    std::string out = from_u32(cps.substr(0, static_cast<std::size_t>(h)));
    out += std::string(static_cast<std::size_t>(stars), '*');
    if (tail > 0) out += from_u32(cps.substr(cps.size() - static_cast<std::size_t>(tail)));
    return out;
}

std::string extract_host(std::string_view text) {
    std::string t = to_lower(trim(text));
    if (t.empty()) return t;
    // "[addr]" or "[addr]:port"; anything after the bracket but a port makes it another name entirely.
    auto is_port = [](std::string_view p) {
        return !p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (t[0] == '[') {
        auto close = t.find(']');
        if (close == std::string::npos) return t;
        std::string_view rest = std::string_view(t).substr(close + 1);
        if (rest.empty() || (rest[0] == ':' && is_port(rest.substr(1)))) return t.substr(1, close - 1);
        return t;
    }
    if (std::count(t.begin(), t.end(), ':') == 1) {
        auto colon = t.find(':');
        return is_port(std::string_view(t).substr(colon + 1)) ? t.substr(0, colon) : t;
    }
    return t;
}

bool is_loopback_name(std::string_view host) {
    return host == "::1" || host == "::ffff:127.0.0.1" || host == "localhost" || host == "127.0.0.1";
}

bool request_is_local(const RequestView& req) {
    if (req.absolute_form) return false;
    if (!is_loopback_name(extract_host(req.peer))) return false;
    // A repeated Host header is ambiguous: whichever one a proxy or the library picks, it is not local.
    if (req.has_header("host")) {
        auto host = req.single_header("host");
        if (!host || !is_loopback_name(extract_host(*host))) return false;
    }
    // Any forwarding header means a proxy or tunnel stands in between: never local.
    for (const char* h : {"x-forwarded-for", "forwarded", "x-real-ip"})
        if (req.has_header(h)) return false;
    return true;
}

std::string extract_request_token(const RequestView& req) {
    std::string t = trim(req.header("x-vivi-token"));
    if (!t.empty()) return t;
    std::string auth = trim(req.header("authorization"));
    if (auth.size() >= 7 && to_lower(auth.substr(0, 7)) == "bearer ") {
        t = trim(auth.substr(7));
        if (!t.empty()) return t;
    }
    t = trim(req.query_value("token"));
    if (!t.empty()) return t;
    if (req.body.is_object()) {
        const Json* b = json_get(req.body, "token");
        if (b && b->is_string()) return trim(b->get<std::string>());
    }
    return "";
}

AccessDecision web_api_access_allowed(const RequestView& req, const Json& security) {
    std::string configured = json_str(security, "api_token");
    bool allow_local = json_bool(security, "allow_localhost_without_token", true);
    bool require = json_bool(security, "require_token_for_api", true);
    bool local = request_is_local(req);
    std::string provided = extract_request_token(req);
    if (!configured.empty()) {
        if (!provided.empty() && constant_time_equal(provided, configured)) return {};
        if (allow_local && local && provided.empty()) return {};
        if (!provided.empty()) return {false, 401, "web api token invalid"};
        return {false, 401, "web api token required"};
    }
    if (require && !(allow_local && local))
        return {false, 401, "web api token required for non-local access"};
    return {};
}

Json access_refusal_body(const std::string& reason) {
    return Json{{"ok", false},
                {"error", reason},
                {"hint", "Open local URL or provide X-Vivi-Token / Authorization Bearer token."}};
}

} // namespace dz::web
