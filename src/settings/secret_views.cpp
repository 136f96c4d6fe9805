/*
 * Turns the stored secret-holding configurations (Telegram remote control, remote channels, MCP
 * servers, web security, provider keys) into payload views. In those views each secret is replaced
 * by a keep marker beside a masked copy. Values sent back are resolved by swapping any marker for
 * the stored value. Stored documents are read through a registered section provider when one
 * exists, else from the data file, and are normalized to fixed channel shapes that also accept
 * older field names. View and resolve functions are paired: the *_masked companions a view adds
 * are dropped on the way back, and stored_secrets with scrub_secrets gives a last pass that masks
 * stored secret text anywhere in a document.
 */
#include "settings/secret_views.hpp"

#include "core/json_store.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "providers/provider_config.hpp"
#include "security/secret_mask.hpp"
#include "settings/advanced_settings.hpp"
#include "settings/registry_internal.hpp"

#include <algorithm>

namespace dz::settings {

namespace {

// The channels of the remote channels file with their fields and defaults; `secret` fields are shown as
// markers. `outgoing_url` is kept secret too: a webhook address commonly carries its own credential.
struct ChannelField {
    const char* name;
    Json fallback;
};
struct ChannelShape {
    const char* name;
    std::vector<ChannelField> fields;
};
// Fields are built in this order, and telegram must stay first, since stored_telegram_settings
// reads front() for its fields.
const std::vector<ChannelShape>& channel_shapes() {
    static const std::vector<ChannelShape> shapes = {
        {"telegram",
         {{"enabled", false}, {"bot_token", ""}, {"allowed_chat_id", ""}, {"execute_actions", true}}},
        {"discord",
         {{"enabled", false}, {"webhook_url", ""}, {"incoming_secret", ""}, {"execute_actions", false}}},
        {"slack",
         {{"enabled", false}, {"webhook_url", ""}, {"incoming_secret", ""}, {"execute_actions", false}}},
        {"line",
         {{"enabled", false},
          {"channel_access_token", ""},
          {"to", ""},
          {"incoming_secret", ""},
          {"execute_actions", false}}},
        {"webhook",
         {{"enabled", false}, {"incoming_secret", ""}, {"outgoing_url", ""}, {"execute_actions", true}}},
    };
    return shapes;
}

// Linear search over channel_secret_fields(); a field counts as secret in every channel, so
// webhook_url is secret for discord and slack alike.
bool is_secret_field(const std::string& field) {
    const auto& f = channel_secret_fields();
    return std::find(f.begin(), f.end(), field) != f.end();
}

// The value of `field` in a stored entry, read also under its older name.
Json entry_field(const Json& entry, const std::string& field) {
    // A non-object entry, or a field that is missing or null under both names, yields null, which
    // callers read as not given.
    if (!entry.is_object()) return Json();
    if (auto it = entry.find(field); it != entry.end() && !it->is_null()) return *it;
    // Only three fields have older names: bot_token was token, allowed_chat_id was chat_id,
    // incoming_secret was secret. The new name wins when both are present and non-null.
    const char* alias = field == "bot_token"         ? "token"
                        : field == "allowed_chat_id" ? "chat_id"
                        : field == "incoming_secret" ? "secret"
                                                     : nullptr;
    if (alias)
        if (auto it = entry.find(alias); it != entry.end() && !it->is_null()) return *it;
    return Json();
}

Json shaped_value(const Json& given, const Json& fallback) {
    // Coerces a stored value to its field's shape: null takes the fallback, a boolean field turns
    // text into a flag by emptiness, and anything else becomes trimmed text. For example, "yes"
    // for enabled gives true, "" gives false, and " abc " for bot_token gives "abc".
    if (given.is_null()) return fallback;
    if (fallback.is_boolean()) return given.is_boolean() ? given : Json(!text_of(given).empty());
    return trim(text_of(given));
}

Json load_section(const std::string& key, const char* file_name) {
    // A registered provider replaces the file read entirely; the file is read only when none is
    // registered.
    if (auto provider = section_provider(key)) return provider();
    return load_json(data_file(file_name));
}

bool is_marker(const Json& v) {
    return v.is_string() && v.get<std::string>() == KEEP_MARKER;
}

// Map values ("headers", "env") of a server record shown as markers with a masked companion map.
void mask_map_values(Json& server, const char* key) {
    // Each value is replaced in place by its marker (or "" when empty), and its masked form goes
    // to a sibling key such as headers_masked; a missing or non-object map is left alone.
    auto it = server.find(key);
    if (it == server.end() || !it->is_object()) return;
    Json masked_map = Json::object();
    for (auto& [k, v] : it->items()) {
        masked_map[k] = masked(v);
        v = keep_marker_for(v);
    }
    server[std::string(key) + "_masked"] = masked_map;
}

std::string server_key(const Json& server) {
    // Servers are matched by name after trimming and lower-casing, so " Search " and "search" are
    // the same server.
    return to_lower(trim(text_of(server.value("name", Json()))));
}

} // namespace

const std::vector<std::string>& channel_secret_fields() {
    static const std::vector<std::string> fields = {"bot_token", "channel_access_token", "incoming_secret",
                                                    "webhook_url", "outgoing_url"};
    return fields;
}

std::string text_of(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
    if (value.is_number_float()) return value.dump();
    // Booleans, null, arrays and objects give "", so keep_marker_for and masked treat them as
    // empty.
    return "";
}

std::string keep_marker_for(const Json& value) {
    // Whitespace-only text counts as empty and gives "", so an unset secret is shown as unset
    // rather than as kept.
    return trim(text_of(value)).empty() ? "" : KEEP_MARKER;
}

std::string masked(const Json& value) {
    return security::mask_secret_text(trim(text_of(value)));
}

Json stored_telegram_settings() {
    Json raw = load_section("remote_control", "telegram_remote.json");
    Json out = Json::object();
    // Builds all four telegram fields even when nothing is stored, each from its fallback.
    for (const auto& f : channel_shapes().front().fields)
        out[f.name] = shaped_value(entry_field(raw, f.name), f.fallback);
    return out;
}

Json stored_remote_channels() {
    Json raw = load_section("remote_channels", "remote_channels.json");
    const Json* channels = json_get(raw, "channels");
    // The channels may sit under a "channels" key or directly at the root; both are read the same
    // way.
    const Json& source = channels && channels->is_object() ? *channels : raw;
    Json out = Json::object();
    for (const auto& shape : channel_shapes()) {
        const Json* given = json_get(source, shape.name);
        Json entry = Json::object();
        for (const auto& f : shape.fields)
            entry[f.name] = shaped_value(given ? entry_field(*given, f.name) : Json(), f.fallback);
        out[shape.name] = entry;
    }
    return Json{{"channels", out}};
}

Json stored_mcp_config() {
    Json raw = load_section("mcp_settings", "mcp_servers.json");
    // A missing or non-array servers value becomes an empty array; any other top-level keys pass
    // through unchanged.
    Json servers = raw.is_object() && raw.contains("servers") && raw["servers"].is_array() ? raw["servers"]
                                                                                           : Json::array();
    Json out = raw.is_object() ? raw : Json::object();
    out["servers"] = servers;
    return out;
}

Json remote_control_view(const Json& telegram, const std::string& public_url) {
    // A missing token reads as "", giving an empty marker and an empty mask.
    Json token = telegram.value("bot_token", Json(""));
    return Json{
        {"platform", "telegram"},
        {"enabled", json_bool(telegram, "enabled")},
        {"bot_token", keep_marker_for(token)},
        {"bot_token_masked", masked(token)},
        {"allowed_chat_id", text_of(telegram.value("allowed_chat_id", Json("")))},
        {"execute_actions", json_bool(telegram, "execute_actions", true)},
        {"public_url", public_url},
        {"instructions",
         Json::array(
             {"1. Create a Telegram bot with Telegram's BotFather and copy its token.",
              "2. Paste the token here and save.",
              "3. Message the bot with /start; an empty allowed_chat_id binds the first chat that writes.",
              "4. Use /help, /status, /web, /provider or natural-language instructions to DozuDE."})}};
}

Json remote_channels_view(const Json& channels_doc) {
    Json out = channels_doc;
    Json& channels = out["channels"];
    for (auto& [name, entry] : channels.items()) {
        if (!entry.is_object()) continue;
        Json shown = Json::object();
        for (auto& [field, value] : entry.items()) {
            // Incoming *_masked keys are dropped and rebuilt from the secret itself, so a stale
            // mask in the document never reaches the view.
            if (field.size() > 7 && field.substr(field.size() - 7) == "_masked") continue;
            if (is_secret_field(field)) {
                shown[field] = keep_marker_for(value);
                shown[field + "_masked"] = masked(value);
            } else {
                shown[field] = value;
            }
        }
        entry = shown;
    }
    return out;
}

Json mcp_settings_view(const Json& mcp_payload) {
    Json out = mcp_payload;
    // Instructions already in the payload are kept; the default text is added only when absent.
    if (!out.contains("instructions"))
        out["instructions"] =
            "MCP servers are reached by HTTP JSON-RPC or through a command's standard input and output. "
            "DozuDE first uses list_servers and list_tools, then call_tool. A command server is started from "
            "`command` and `args` and spoken to with JSON-RPC over stdio.";
    if (out.contains("servers") && out["servers"].is_array())
        for (auto& server : out["servers"]) {
            if (!server.is_object()) continue;
            mask_map_values(server, "headers");
            mask_map_values(server, "env");
        }
    return out;
}

Json web_security_view(const Json& security) {
    Json out = security.is_object() ? security : Json::object();
    // The token may be stored as api_token or under the older token key; token is always erased,
    // so only the marker and token_masked leave.
    Json token = entry_field(out, "api_token");
    if (token.is_null()) token = out.value("token", Json(""));
    out.erase("token");
    out["api_token"] = keep_marker_for(token);
    out["token_masked"] = masked(token);
    return out;
}

void fill_provider_key_view(Json& out, const Json& entry) {
    Json slots = Json::array(), shown = Json::array();
    const Json* keys = json_get(entry, "api_keys");
    bool any = false;
    // Always three slots, padded with "": stored keys ["a1b2"] show one marker and two empty
    // strings. The single api_key is one marker whenever any slot is set.
    for (std::size_t i = 0; i < 3; ++i) {
        Json key = keys && keys->is_array() && i < keys->size() ? (*keys)[i] : Json("");
        std::string text = trim(text_of(key));
        any = any || !text.empty();
        shown.push_back(keep_marker_for(key));
        slots.push_back(Json{{"has_value", !text.empty()}, {"masked", masked(key)}});
    }
    out["api_key"] = any ? KEEP_MARKER : "";
    out["api_keys"] = shown;
    out["api_key_slots"] = slots;
}

Json resolve_remote_control(const Json& incoming, const Json& stored_telegram) {
    Json out = Json::object();
    // Only fields present and non-null in the incoming value are returned, so an omitted field is
    // left for the owner to keep; old names such as token are read through entry_field.
    for (const char* field : {"enabled", "bot_token", "allowed_chat_id", "execute_actions"}) {
        Json v = entry_field(incoming, field);
        if (v.is_null()) continue;
        // A marker takes the stored value, which is "" when the stored settings lack the field.
        out[field] = is_marker(v) ? stored_telegram.value(field, Json("")) : v;
    }
    return out;
}

Json resolve_remote_channels(const Json& incoming, const Json& stored_doc, const Json& stored_telegram) {
    const Json* given = json_get(incoming, "channels");
    // Accepts channels wrapped in a "channels" key or given at the root, as the stored file does.
    Json channels = given && given->is_object() ? *given : incoming;
    const Json& stored = stored_doc["channels"];
    for (auto& [name, entry] : channels.items()) {
        if (!entry.is_object()) continue;
        Json cleaned = Json::object();
        for (auto& [field, value] : entry.items()) {
            if (field.size() > 7 && field.substr(field.size() - 7) == "_masked") continue;
            // The older names token and secret are rewritten to bot_token and incoming_secret
            // before lookup and saving.
            std::string canonical = field == "token"    ? "bot_token"
                                    : field == "secret" ? "incoming_secret"
                                                        : field;
            if (is_marker(value)) {
                // The Telegram bot token comes from the Telegram settings, the master copy of that
                // channel. Every other marker is looked up in the stored channel of the same name
                // and gives "" when that is missing.
                const Json& source = name == "telegram" && canonical == "bot_token"
                                         ? stored_telegram
                                         : stored.value(name, Json());
                Json kept = source.is_object() ? source.value(canonical, Json("")) : Json("");
                cleaned[canonical] = kept;
            } else {
                cleaned[canonical] = value;
            }
        }
        entry = cleaned;
    }
    return Json{{"channels", channels}};
}

Json resolve_mcp_config(const Json& incoming, const Json& stored) {
    Json out = incoming;
    // A document without a servers array is returned exactly as sent.
    if (!out.contains("servers") || !out["servers"].is_array()) return out;
    for (auto& server : out["servers"]) {
        if (!server.is_object()) continue;
        const Json* before = nullptr;
        // There is no break, so when two stored servers share a name the later one is used.
        for (const auto& s : stored["servers"])
            if (s.is_object() && server_key(s) == server_key(server)) before = &s;
        for (const char* key : {"headers", "env"}) {
            // The *_masked companion that the view added is removed before saving.
            server.erase(std::string(key) + "_masked");
            auto it = server.find(key);
            if (it == server.end() || !it->is_object()) continue;
            Json resolved = Json::object();
            for (auto& [k, v] : it->items()) {
                if (!is_marker(v)) {
                    resolved[k] = v;
                    continue;
                }
                const Json* old_map = before ? json_get(*before, key) : nullptr;
                // A marker with no stored value under the same server and key is left out of the
                // resolved map.
                if (old_map && old_map->is_object() && old_map->contains(k)) resolved[k] = (*old_map)[k];
            }
            *it = resolved;
        }
    }
    return out;
}

std::vector<std::string> resolve_provider_slots(const Json& incoming, const Json& stored_entry) {
    std::vector<std::string> slots;
    // Starts from the stored keys, trimmed and padded to at least three; more than three stored
    // keys are all kept.
    if (const Json* keys = json_get(stored_entry, "api_keys"); keys && keys->is_array())
        for (const auto& k : *keys)
            slots.push_back(trim(text_of(k)));
    while (slots.size() < 3)
        slots.emplace_back();
    const Json* list = json_get(incoming, "api_keys");
    if (list && list->is_array()) {
        // The list form edits slot by slot. Stored ["k1","k2","k3"] and sent [marker, "n2"] give
        // ["k1","n2","k3"]; entries past the third are ignored.
        for (std::size_t i = 0; i < list->size() && i < 3; ++i)
            if (!is_marker((*list)[i])) slots[i] = trim(text_of((*list)[i]));
        return slots;
    }
    const Json* single = json_get(incoming, "api_key");
    // An absent key, or the marker, keeps every stored slot: the payload shows one marker for all of them.
    if (!single || single->is_null() || is_marker(*single)) return slots;
    // A plain api_key replaces every slot: sent "n1" gives ["n1","",""], and sent "" clears all
    // three.
    return {trim(text_of(*single)), "", ""};
}

std::vector<std::string> stored_secrets() {
    std::vector<std::string> out;
    auto add = [&](const Json& v) {
        std::string s = trim(text_of(v));
        // Texts under four characters and the marker itself are not collected, so short values are
        // never masked out of unrelated text.
        if (s.size() >= 4 && s != KEEP_MARKER) out.push_back(s);
    };
    // These files are read directly by name, not through the registered section providers.
    Json apikey = load_json(providers::apikey_file_path());
    if (const Json* ps = json_get(apikey, "providers"); ps && ps->is_object())
        for (const auto& [name, entry] : ps->items()) {
            if (!entry.is_object()) continue;
            for (const char* k : {"api_key", "apikey"})
                add(entry.value(k, Json()));
            for (const char* k : {"api_keys", "keys"})
                if (const Json* list = json_get(entry, k); list && list->is_array())
                    for (const auto& key : *list)
                        add(key);
        }
    Json telegram = load_json(data_file("telegram_remote.json"));
    add(entry_field(telegram, "bot_token"));
    Json channels_raw = load_json(data_file("remote_channels.json"));
    const Json* channels = json_get(channels_raw, "channels");
    // As in stored_remote_channels, the channels may be wrapped or at the root.
    if (!channels || !channels->is_object()) channels = &channels_raw;
    for (const auto& [name, entry] : channels->items())
        for (const auto& f : channel_secret_fields())
            add(entry_field(entry, f));
    Json mcp = load_json(data_file("mcp_servers.json"));
    if (const Json* servers = json_get(mcp, "servers"); servers && servers->is_array())
        for (const auto& s : *servers)
            for (const char* k : {"headers", "env"})
                if (const Json* m = json_get(s, k); m && m->is_object())
                    for (const auto& [hk, hv] : m->items())
                        add(hv);
    Json web = load_json(data_file("web_security.json"));
    add(entry_field(web, "api_token"));
    add(web.value("token", Json()));
    Json devices = load_json(data_file("esp_devices.json"));
    if (devices.is_object())
        for (const auto& [name, device] : devices.items()) {
            add(entry_field(device, "auth_token"));
            // For devices, only a header named Authorization counts as a secret, matched in any
            // letter case.
            if (const Json* h = json_get(device, "headers"); h && h->is_object())
                for (const auto& [hk, hv] : h->items())
                    if (to_lower(hk) == "authorization") add(hv);
        }
    // Longest first, so that a secret holding another is masked whole.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string scrub_secrets(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets)
        if (text.find(s) != std::string::npos) text = replace_all(text, s, security::mask_secret_text(s));
    return text;
}

void scrub_secrets(Json& value, const std::vector<std::string>& secrets) {
    if (value.is_string()) {
        value = scrub_secrets(value.get<std::string>(), secrets);
    } else if (value.is_array()) {
        for (auto& v : value)
            scrub_secrets(v, secrets);
    } else if (value.is_object()) {
        Json out = Json::object();
        for (auto& [k, v] : value.items()) {
            scrub_secrets(v, secrets);
            // Keys are scrubbed as well as values, since a map key can carry secret text just as a
            // value can.
            out[scrub_secrets(k, secrets)] = std::move(v);
        }
        value = std::move(out);
    }
}

} // namespace dz::settings
