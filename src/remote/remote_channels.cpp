/*
 * Reads, normalizes and writes the remote channels file and sends messages through its channels.
 * Every load passes through normalize_remote_channels, which rebuilds the five known channels over
 * their defaults. The Telegram entry is mirrored with the separate Telegram settings file: ensure
 * copies it from there, and save writes it back. Secret field values are registered after each
 * ensure or save. Sending builds a payload per channel, and every non-Telegram channel posts JSON
 * through post_json_to, which refuses addresses that outgoing_url_allowed rejects.
 */
#include "remote/remote_channels.hpp"

#include "core/crypto.hpp"
#include "core/http.hpp"
#include "core/json_store.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "remote/outgoing_url.hpp"
#include "remote/setting_values.hpp"
#include "remote/telegram_api.hpp"
#include "remote/telegram_settings.hpp"

namespace dz::remote {

namespace {

struct ChannelDefaults {
    const char* name;
    Json defaults;
};

// The channels in file order with their fields and defaults.
const std::vector<ChannelDefaults>& channel_table() {
    // The fields of each default are the only fields kept for that channel. Each default's type
    // decides the field's kind: a boolean default makes the field a flag.
    static const std::vector<ChannelDefaults> table = {
        {"telegram",
         Json{{"enabled", false}, {"bot_token", ""}, {"allowed_chat_id", ""}, {"execute_actions", true}}},
        {"discord",
         Json{{"enabled", false}, {"webhook_url", ""}, {"incoming_secret", ""}, {"execute_actions", false}}},
        {"slack",
         Json{{"enabled", false}, {"webhook_url", ""}, {"incoming_secret", ""}, {"execute_actions", false}}},
        {"line", Json{{"enabled", false},
                      {"channel_access_token", ""},
                      {"to", ""},
                      {"incoming_secret", ""},
                      {"execute_actions", false},
                      {"api_base", kLineDefaultApiBase}}},
        {"webhook",
         Json{{"enabled", false}, {"incoming_secret", ""}, {"outgoing_url", ""}, {"execute_actions", true}}},
    };
    return table;
}

// Fields read under another name when the proper one is absent.
const char* alias_of(const std::string& field) {
    if (field == "bot_token") return "token";
    if (field == "allowed_chat_id") return "chat_id";
    if (field == "incoming_secret") return "secret";
    return nullptr;
}

// Fields of given that are absent from the defaults are dropped. A missing or null field falls
// back to its alias, for example {"token": "x"} fills bot_token; if that is also missing or null,
// the default stays. Non-string values become their JSON text, and all text is trimmed.
Json normalize_entry(const Json& defaults, const Json& given) {
    Json out = defaults;
    if (!given.is_object()) return out;
    for (auto& [field, fallback] : out.items()) {
        const Json* v = json_get(given, field);
        if ((!v || v->is_null()) && alias_of(field)) v = json_get(given, alias_of(field));
        if (!v || v->is_null()) continue;
        if (fallback.is_boolean()) {
            fallback = setting_flag(*v, fallback.get<bool>());
        } else {
            std::string text = v->is_string() ? v->get<std::string>() : text_form(*v);
            text = trim(text);
            if (field == "api_base") {
                while (!text.empty() && text.back() == '/')
                    text.pop_back();
                if (text.empty()) continue;
            }
            fallback = text;
        }
    }
    return out;
}

const char* const kSecretFields[] = {"bot_token", "webhook_url", "incoming_secret", "channel_access_token",
                                     "outgoing_url"};

// Passes each channel's value of every field in kSecretFields to register_secret.
void register_channel_secrets(const Json& channels) {
    for (const auto& [name, entry] : channels.items())
        for (const char* field : kSecretFields)
            register_secret(json_str(entry, field));
}

// Only these four fields are copied from the Telegram file. Other Telegram settings, such as
// last_update_id, stay in that file alone.
Json telegram_entry_from(const Json& settings) {
    return Json{{"enabled", settings["enabled"]},
                {"bot_token", settings["bot_token"]},
                {"allowed_chat_id", settings["allowed_chat_id"]},
                {"execute_actions", settings["execute_actions"]}};
}

// The body is sent as compact JSON with invalid UTF-8 replaced. A transport error is scrubbed of
// secrets. Any status below 400 counts as success, so 204 gives (true, "slack http 204").
OpResult post_json_to(const std::string& name, const std::string& url, const Json& body,
                      const http::Headers& extra = {}) {
    if (!outgoing_url_allowed(url))
        return OpResult::failure(name + " address must be https (or http on this machine)");
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/json"}};
    for (const auto& h : extra)
        req.headers.push_back(h);
    req.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    req.timeout_sec = kChannelHttpTimeoutSec;
    req.follow_redirects = false; // webhook addresses are secrets: never resent elsewhere
    http::Response res = http::send(req);
    if (!res.ok) return OpResult::failure(scrub_secrets(name + " send failed: " + res.error));
    return OpResult{res.status < 400, name + " http " + std::to_string(res.status)};
}

// Channels come from action.channels, else from action.channel, given as an array or a
// comma-separated string. Names are lower-cased and trimmed, and with none left every enabled
// channel is chosen. Duplicates are kept, so "slack,slack" sends twice.
std::vector<std::string> notify_channel_names(const Json& action, const Json& channels) {
    const Json* given = json_get(action, "channels");
    if (!given || given->is_null()) given = json_get(action, "channel");
    std::vector<std::string> names;
    auto add = [&](const std::string& raw) {
        std::string name = to_lower(trim(raw));
        if (!name.empty()) names.push_back(name);
    };
    if (given && given->is_array()) {
        for (const auto& item : *given)
            add(item.is_string() ? item.get<std::string>() : text_form(item));
    } else if (given && given->is_string()) {
        for (const auto& part : split(given->get<std::string>(), ','))
            add(part);
    }
    if (names.empty())
        for (const auto& [name, entry] : channels.items())
            if (json_bool(entry, "enabled")) names.push_back(name);
    return names;
}

} // namespace

std::filesystem::path remote_channels_file() {
    return data_file(kRemoteChannelsFileName);
}

Json normalize_remote_channels(const Json& raw) {
    const Json* given = json_get(raw, "channels");
    // Uses raw.channels when that is an object, else raw itself when it is an object. Otherwise
    // every channel gets its defaults.
    const Json source = given && given->is_object() ? *given : (raw.is_object() ? raw : Json::object());
    Json channels = Json::object();
    for (const auto& c : channel_table()) {
        const Json* entry = json_get(source, c.name);
        channels[c.name] = normalize_entry(c.defaults, entry ? *entry : Json());
    }
    return channels;
}

Json ensure_remote_channels_file() {
    const auto path = remote_channels_file();
    FileLock lock(path);
    Json raw = load_json(path);
    Json channels = normalize_remote_channels(raw);
    // The Telegram entry always comes from the Telegram file, replacing whatever the channels file
    // held.
    channels["telegram"] = telegram_entry_from(ensure_telegram_remote_file());
    Json document = Json{{"channels", channels}};
    // The file is written only when it is missing or its content differs.
    if (!fs::exists(path) || !same_json_text(raw, document)) save_json(path, document, {.secret = true});
    register_channel_secrets(channels);
    return document;
}

Json save_remote_channels_config(const Json& document_in) {
    const auto path = remote_channels_file();
    FileLock lock(path);
    Json channels = normalize_remote_channels(document_in);
    {
        // The Telegram file keeps its offset while the token stays; a new token starts from the beginning.
        const auto tg_path = telegram_remote_file();
        FileLock tg_lock(tg_path);
        Json settings = normalize_telegram_settings(load_json(tg_path));
        const Json& entry = channels["telegram"];
        // A changed token resets last_update_id to 0. Settings fields outside the entry, such as
        // api_base, keep their values.
        if (entry["bot_token"] != settings["bot_token"]) settings["last_update_id"] = 0;
        for (const auto& [key, value] : entry.items())
            settings[key] = value;
        save_json(tg_path, settings, {.secret = true});
    }
    register_channel_secrets(channels);
    Json document = Json{{"channels", channels}};
    save_json(path, document, {.secret = true});
    return document;
}

Json update_remote_channels(const std::function<void(Json& channels)>& change) {
    const auto path = remote_channels_file();
    FileLock lock(path);
    Json channels = ensure_remote_channels_file()["channels"];
    // The change sees the channel object after the Telegram refresh. Its result is normalized
    // again when saved, so unknown channels or fields it adds are dropped.
    change(channels);
    return save_remote_channels_config(Json{{"channels", channels}});
}

OpResult set_remote_channels_config(const Json& payload) {
    const Json* given = json_get(payload, "channels");
    const Json source =
        given && given->is_object() ? *given : (payload.is_object() ? payload : Json::object());
    Json saved = update_remote_channels([&](Json& channels) {
        // Fields are copied over the current entry one at a time, so omitted fields keep their
        // values. Names that are not current channels are ignored.
        for (auto& [name, entry] : channels.items()) {
            const Json* update = json_get(source, name);
            if (!update || !update->is_object()) continue;
            for (const auto& [field, value] : update->items())
                entry[field] = value;
        }
    });
    // With telegram and slack enabled after saving, the reply reads "remote channels updated (2
    // enabled)".
    int enabled = 0;
    for (const auto& [name, entry] : saved["channels"].items())
        enabled += json_bool(entry, "enabled") ? 1 : 0;
    return OpResult::success("remote channels updated (" + std::to_string(enabled) + " enabled)");
}

OpResult send_remote_channel_message(const std::string& channel_in, const std::string& text) {
    // An unknown or disabled channel fails before the text is checked.
    const std::string channel = to_lower(trim(channel_in));
    const Json channels = ensure_remote_channels_file()["channels"];
    const Json* entry = json_get(channels, channel);
    if (!entry || !json_bool(*entry, "enabled")) return OpResult::failure(channel + " channel disabled");
    if (trim(text).empty()) return OpResult::failure("message is empty");
    if (channel == "telegram") {
        // Telegram takes its token, chat and API base from the Telegram file, not from the channel
        // entry.
        Json settings = ensure_telegram_remote_file();
        std::string token = json_str(settings, "bot_token"), chat = json_str(settings, "allowed_chat_id");
        if (token.empty() || chat.empty()) return OpResult::failure("telegram bot token or chat id missing");
        OpResult r = send_telegram_message(json_str(settings, "api_base"), token, chat, text);
        // The detailed failure goes only to the log; the caller gets a fixed message.
        if (!r.ok) log_warn("[REMOTE] telegram send failed: " + text_form(r.result), "remote");
        return r.ok ? OpResult::success("telegram sent") : OpResult::failure("telegram send failed");
    }
    if (channel == "discord" || channel == "slack") {
        std::string url = json_str(*entry, "webhook_url");
        if (url.empty()) return OpResult::failure(channel + " webhook_url missing");
        return post_json_to(channel, url,
                            channel == "discord" ? Json{{"content", text}} : Json{{"text", text}});
    }
    if (channel == "line") {
        std::string token = json_str(*entry, "channel_access_token"), to = json_str(*entry, "to");
        if (token.empty() || to.empty()) return OpResult::failure("line channel_access_token or to missing");
        Json body = {
            {"to", to},
            {"messages", Json::array({{{"type", "text"}, {"text", cp_prefix(text, kLineTextLimit)}}})}};
        return post_json_to("line",
                            json_str(*entry, "api_base", kLineDefaultApiBase) + "/v2/bot/message/push", body,
                            {{"Authorization", "Bearer " + token}});
    }
    if (channel == "webhook") {
        std::string url = json_str(*entry, "outgoing_url");
        if (url.empty()) return OpResult::failure("webhook outgoing_url missing");
        return post_json_to("webhook", url, Json{{"text", text}});
    }
    return OpResult::failure("unsupported channel: " + channel);
}

OpResult run_notify_channels(const Json& action) {
    const Json* m = json_get(action, "message");
    // A non-string message field is passed over in favour of text. A non-string text is sent as
    // its JSON text. With neither field, the message is empty and every channel refuses it.
    if (!m || !m->is_string()) m = json_get(action, "text");
    const std::string message =
        m && m->is_string() ? m->get<std::string>() : (m && !m->is_null() ? text_form(*m) : "");
    const Json channels = ensure_remote_channels_file()["channels"];
    Json results = Json::array();
    bool any_ok = false;
    for (const std::string& name : notify_channel_names(action, channels)) {
        OpResult r;
        try {
            // One channel failing, whether it throws or returns failure, does not stop the others.
            // The overall result is ok when at least one channel succeeded.
            r = send_remote_channel_message(name, message);
        } catch (const std::exception& e) {
            r = OpResult::failure(scrub_secrets(e.what()));
        }
        any_ok = any_ok || r.ok;
        results.push_back(Json{{"channel", name}, {"ok", r.ok}, {"result", r.result}});
    }
    return OpResult{any_ok, Json{{"message", message}, {"results", results}}};
}

OpResult execute_notify_runtime(const Json& action) {
    try {
        return run_notify_channels(action);
    } catch (const std::exception& e) {
        return OpResult::failure(scrub_secrets(e.what()));
    }
}

bool remote_channel_secret_ok(const Json& entry, const std::string& provided, bool passes_access_rule) {
    const std::string configured = trim(json_str(entry, "incoming_secret"));
    // A blank configured secret leaves the decision to the access rule. Otherwise both sides are
    // trimmed before the constant-time compare.
    if (configured.empty()) return passes_access_rule;
    return constant_time_equal(trim(provided), configured);
}

} // namespace dz::remote
