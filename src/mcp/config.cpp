/*
 * Keeps the MCP server file in one normal shape and moves it between disk, the settings view and
 * the log's secret mask. Records read from disk and payloads sent for saving both pass through
 * normalize_mcp_server, so they share the same fields, defaults and bounds. ensure_mcp_config_file
 * and save_mcp_config_file run under one process-wide mutex, write with the store's secret option
 * and register header and environment values for masking. Views swap those values for the keep
 * marker, and on save resolve_kept turns the marker back into the stored value of the same server
 * at the same target.
 */
#include "mcp/config.hpp"

#include "core/json_store.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "security/secret_mask.hpp"

#include <cmath>
#include <mutex>

namespace dz::mcp {

namespace {

// Bounds for a server's "timeout": a missing or unreadable value becomes 25, and any number is
// clamped into 5..120.
constexpr double kDefaultTimeout = 25;
constexpr double kMinTimeout = 5;
constexpr double kMaxTimeout = 120;

// Serialises load-change-save cycles of the file within the process (the store's own lock covers writes).
std::mutex& config_lock() {
    // A function-local static is built on first use. Both the ensure path and the save path take
    // this same lock.
    static std::mutex m;
    return m;
}

std::string value_text(const Json& v) {
    // Strings pass through unchanged, without quotes. Any other JSON value is turned into text by
    // text_form.
    return v.is_string() ? v.get<std::string>() : text_form(v);
}

std::string normal_transport(const Json& raw) {
    // A null transport means "http". The value is trimmed and lower-cased before matching, so "
    // STDIO " becomes "stdio" and is then renamed "command".
    std::string t = to_lower(trim(raw.is_null() ? "http" : value_text(raw)));
    if (t == "stdio") return "command";
    if (t == "http" || t == "https" || t == "command") return t;
    // Any name that is not recognised, such as "ws", falls back to "http" instead of being
    // rejected.
    return "http";
}

Json normal_args(const Json& raw) {
    Json out = Json::array();
    auto add = [&](const Json& item) {
        if (item.is_null()) return;
        std::string text = value_text(item);
        // Blankness is checked on the trimmed text, but the untrimmed text is what gets stored, so
        // " -v " keeps its spaces.
        if (!trim(text).empty()) out.push_back(text);
    };
    // An array contributes each of its items and a lone string becomes a one-item list. Any other
    // type gives an empty list.
    if (raw.is_array())
        for (const auto& item : raw)
            add(item);
    else if (raw.is_string())
        add(raw);
    return out;
}

// Headers and environment entries: non-empty names, values as text.
Json normal_text_map(const Json& raw) {
    Json out = Json::object();
    if (!raw.is_object()) return out;
    for (auto it = raw.begin(); it != raw.end(); ++it) {
        // Names are trimmed. If two names become equal after trimming, the one met later in
        // iteration overwrites the earlier one.
        std::string key = trim(it.key());
        if (key.empty()) continue;
        out[key] = it.value().is_null() ? std::string() : value_text(it.value());
    }
    return out;
}

Json normal_timeout(const Json& raw) {
    double v = kDefaultTimeout;
    if (raw.is_number()) {
        v = raw.get<double>();
    } else if (raw.is_string()) {
        // std::stod throws on text with no number, such as "abc". The empty catch then leaves the
        // default in place.
        try {
            std::size_t used = 0;
            std::string text = trim(raw.get<std::string>());
            double parsed = std::stod(text, &used);
            // The whole trimmed text must be consumed. "30s" parses 30 but uses only 2 of its 3
            // characters, so it is ignored and the value stays 25.
            if (used == text.size()) v = parsed;
        } catch (...) {
        }
    }
    // The string "nan" or "inf" parses successfully, so it is rejected here and replaced by the
    // default.
    if (!std::isfinite(v)) v = kDefaultTimeout;
    v = std::clamp(v, kMinTimeout, kMaxTimeout);
    // Whole numbers are stored as integers, so 30.0 is written as 30. A value such as 7.5 stays a
    // double. The clamp runs first, so 200 is stored as 120.
    if (v == std::floor(v)) return static_cast<int>(v);
    return v;
}

std::string server_key(const Json& server) {
    // Matches between stored and incoming servers ignore case and surrounding spaces in the name.
    return to_lower(trim(json_str(server, "name")));
}

// Where a server's secrets go: its endpoint, or its program for a command server.
std::string server_target(const Json& server) {
    // The prefix keeps a command server and an HTTP server apart even when their command and
    // endpoint text are equal.
    if (json_str(server, "transport") == "command") return "command:" + trim(json_str(server, "command"));
    return "http:" + trim(json_str(server, "endpoint"));
}

// Replaces "__KEEP__" values of `field` by the stored server's values; entries without one are dropped.
void resolve_kept(Json& server, const Json* stored, const char* field) {
    Json& map = server[field];
    Json kept = Json::object();
    for (auto it = map.begin(); it != map.end(); ++it) {
        // A literal value is taken from the incoming payload as it is. Only entries that carry the
        // marker consult the stored server.
        if (it.value() != KEEP_MARKER) {
            kept[it.key()] = it.value();
            continue;
        }
        if (!stored) continue;
        const Json* old = json_get(*stored, field);
        // A marker with no matching stored server, or whose stored server lacks that name, adds
        // nothing, so the entry disappears from the saved map.
        if (old && old->contains(it.key())) kept[it.key()] = (*old)[it.key()];
    }
    map = std::move(kept);
}

// Stored header and environment values are masked in every log line from the moment they are read.
// Short values ("1", "true") are ordinary words rather than secrets and would blank those words everywhere.
void remember_secrets(const Json& config) {
    // Only strings whose trimmed length is at least 8 are registered. The whole untrimmed value is
    // what gets registered.
    constexpr std::size_t kMinSecretChars = 8;
    for (const auto& server : config["servers"])
        for (const char* field : {"headers", "env"})
            for (const auto& v : server[field])
                if (v.is_string() && trim(v.get<std::string>()).size() >= kMinSecretChars)
                    register_secret(v.get<std::string>());
}

Json read_config(const fs::path& path) {
    // A missing or unreadable file is normalised like any other input and becomes {"servers": []}.
    return normalize_mcp_config(load_json(path));
}

void mask_map(Json& server, const char* field) {
    Json& map = server[field];
    Json masked = Json::object();
    for (auto it = map.begin(); it != map.end(); ++it) {
        // The value is captured as text before it is overwritten. The masked copy comes from the
        // real value.
        std::string value = value_text(it.value());
        masked[it.key()] = security::mask_secret_text(value);
        // Empty values stay empty instead of becoming the marker. For example, {"Authorization":
        // "Bearer …"} becomes {"Authorization": "__KEEP__"}, with its masked text placed under
        // "headers_masked".
        it.value() = value.empty() ? std::string() : std::string(KEEP_MARKER);
    }
    server[std::string(field) + "_masked"] = std::move(masked);
}

} // namespace

fs::path mcp_servers_file() {
    return data_file(MCP_SERVERS_FILE_NAME);
}

Json normalize_mcp_server(const Json& raw) {
    // Returning null is how normalize_mcp_config knows to drop a record that is not an object or
    // whose trimmed name is empty.
    if (!raw.is_object()) return nullptr;
    std::string name = trim(json_str(raw, "name"));
    if (name.empty()) return nullptr;
    // Missing keys resolve to one shared static null, so every field below follows its null branch
    // and gets its default.
    auto field = [&](const char* key) -> const Json& {
        static const Json null_value;
        const Json* v = json_get(raw, key);
        return v ? *v : null_value;
    };
    Json s = Json::object();
    s["name"] = name;
    // A server without "enabled" counts as enabled. If the key is present, its value is judged by
    // json_truthy.
    s["enabled"] = raw.contains("enabled") ? json_truthy(raw["enabled"]) : true;
    s["transport"] = normal_transport(field("transport"));
    s["protocol"] = to_lower(trim(field("protocol").is_null() ? "jsonrpc" : value_text(field("protocol"))));
    s["endpoint"] = field("endpoint").is_null() ? std::string() : trim(value_text(field("endpoint")));
    s["command"] = field("command").is_null() ? std::string() : trim(value_text(field("command")));
    s["args"] = normal_args(field("args"));
    s["headers"] = normal_text_map(field("headers"));
    s["env"] = normal_text_map(field("env"));
    s["timeout"] = normal_timeout(field("timeout"));
    return s;
}

// A missing or non-array "servers" gives an empty list. Records with duplicate names are all kept.
Json normalize_mcp_config(const Json& raw) {
    Json servers = Json::array();
    const Json* list = json_get(raw, "servers");
    if (list && list->is_array())
        for (const auto& item : *list) {
            Json s = normalize_mcp_server(item);
            if (!s.is_null()) servers.push_back(std::move(s));
        }
    return Json{{"servers", std::move(servers)}};
}

Json ensure_mcp_config_file(const fs::path& path) {
    std::lock_guard lock(config_lock());
    Json raw = load_json(path);
    Json config = normalize_mcp_config(raw);
    // Any difference from the normal form triggers a rewrite, including extra keys, values outside
    // their bounds and a different field order.
    if (!fs::exists(path) || raw != config) save_json(path, config, SaveOptions{.secret = true});
    // A file written by hand with a wider mode is narrowed: it holds header and environment secrets.
    std::error_code ec;
    auto perms = fs::status(path, ec).permissions();
    // If group or others hold any permission bit, the mode is replaced with owner read and write
    // only. Errors are collected in ec and ignored.
    if (!ec && (perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none)
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    remember_secrets(config);
    return config;
}

Json save_mcp_config_file(const fs::path& path, const Json& payload) {
    std::lock_guard lock(config_lock());
    // The stored file is read under the same lock that guards the write, so another save cannot
    // slip in between the read and the write.
    Json stored = read_config(path);
    Json config = normalize_mcp_config(payload);
    for (auto& server : config["servers"]) {
        const Json* same = nullptr;
        // The loop has no break, so when several stored servers share the name and target, the
        // last one supplies the kept values.
        for (const auto& old : stored["servers"])
            if (server_key(old) == server_key(server) && server_target(old) == server_target(server))
                same = &old;
        resolve_kept(server, same, "headers");
        resolve_kept(server, same, "env");
    }
    std::error_code ec;
    // Parent directories are created before the write. A failure here is ignored, so any problem
    // shows up at save_json instead.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    save_json(path, config, SaveOptions{.secret = true});
    remember_secrets(config);
    return config;
}

Json masked_mcp_server(const Json& server) {
    Json s = server;
    if (!s.is_object()) return s;
    // A missing or non-object map is replaced with {}, so mask_map always iterates an object and
    // always writes a "_masked" companion.
    if (!s.contains("headers") || !s["headers"].is_object()) s["headers"] = Json::object();
    if (!s.contains("env") || !s["env"].is_object()) s["env"] = Json::object();
    mask_map(s, "headers");
    mask_map(s, "env");
    return s;
}

Json masked_mcp_config(const Json& config) {
    Json servers = Json::array();
    if (const Json* list = json_get(config, "servers"); list && list->is_array())
        for (const auto& s : *list)
            servers.push_back(masked_mcp_server(s));
    return Json{{"servers", std::move(servers)}};
}

Json build_mcp_payload(const fs::path& path) {
    // Building the view goes through ensure_mcp_config_file, so merely showing the settings may
    // rewrite the file and tighten its mode.
    Json view = masked_mcp_config(ensure_mcp_config_file(path));
    view["instructions"] = "MCP servers are reached over HTTP JSON-RPC (an endpoint URL, optional headers) "
                           "or as a command whose "
                           "standard input and output carry JSON-RPC. The agent first uses list_servers / "
                           "list_tools to see what "
                           "exists, then call_tool. A command server is started from command and args (no "
                           "shell) for each request "
                           "and spoken to with JSON-RPC over stdio. Header and env values are stored "
                           "privately and shown masked; "
                           "__KEEP__ keeps the stored value.";
    return view;
}

} // namespace dz::mcp
