/*
 * Reads and writes telegram_remote.json under its FileLock, always through
 * normalize_telegram_settings, so callers see the same six keys with fixed types. Every load and
 * every save passes the token to register_secret, and saves use the secret option.
 * set_remote_control_config merges a partial payload, resets the update offset when the token
 * changes and saves. It then mirrors the result into the channels file's telegram entry after
 * releasing its own lock.
 */
#include "remote/telegram_settings.hpp"

#include "core/json_store.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "remote/remote_channels.hpp"
#include "remote/setting_values.hpp"

namespace dz::remote {

namespace {

// The alias is read only when the key is missing or null; an empty string under the key does not
// fall back. Integers come back as digits, so a numeric chat id 123 becomes "123".
std::string text_field(const Json& raw, const char* key, const char* alias = nullptr) {
    const Json* v = json_get(raw, key);
    if ((!v || v->is_null()) && alias) v = json_get(raw, alias);
    if (!v || v->is_null()) return "";
    if (v->is_string()) return trim(v->get<std::string>());
    if (v->is_number_integer()) return std::to_string(v->get<long long>());
    return trim(text_form(*v));
}

bool flag_field(const Json& raw, const char* key, bool fallback) {
    const Json* v = json_get(raw, key);
    return v && !v->is_null() ? setting_flag(*v, fallback) : fallback;
}

// Negative values become 0, a fractional number is truncated (12.9 gives 12), and text that stoll
// cannot read throws and ends at 0.
long long offset_field(const Json& raw) {
    const Json* v = json_get(raw, "last_update_id");
    if (!v) return 0;
    try {
        if (v->is_number_integer()) return std::max<long long>(0, v->get<long long>());
        if (v->is_number()) return std::max<long long>(0, static_cast<long long>(v->get<double>()));
        if (v->is_string()) return std::max<long long>(0, std::stoll(trim(v->get<std::string>())));
    } catch (...) {
    }
    return 0;
}

} // namespace

std::filesystem::path telegram_remote_file() {
    return data_file(kTelegramFileName);
}

// Lengths count code points. A 12-character token keeps its first 4 and last 2 characters with 6
// stars between them, while a token of 8 or fewer characters is all stars.
std::string mask_token(const std::string& token) {
    std::size_t n = cp_len(token);
    if (n == 0) return "";
    if (n <= 8) return std::string(n, '*');
    return cp_prefix(token, 4) + std::string(n - 6, '*') + cp_suffix(token, 2);
}

Json normalize_telegram_settings(const Json& raw_in) {
    const Json raw = raw_in.is_object() ? raw_in : Json::object();
    std::string base = text_field(raw, "api_base");
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    Json out = Json::object();
    out["enabled"] = flag_field(raw, "enabled", false);
    out["bot_token"] = text_field(raw, "bot_token", "token");
    out["allowed_chat_id"] = text_field(raw, "allowed_chat_id", "chat_id");
    out["execute_actions"] = flag_field(raw, "execute_actions", true);
    out["last_update_id"] = offset_field(raw);
    out["api_base"] = base.empty() ? kTelegramDefaultApiBase : base;
    return out;
}

Json ensure_telegram_remote_file() {
    const auto path = telegram_remote_file();
    FileLock lock(path);
    Json raw = load_json(path);
    Json settings = normalize_telegram_settings(raw);
    // The file is written only when it is missing or its normalised form differs, so an unchanged
    // file is not touched.
    if (!fs::exists(path) || !same_json_text(raw, settings)) save_json(path, settings, {.secret = true});
    register_secret(json_str(settings, "bot_token"));
    return settings;
}

void save_telegram_remote_config(const Json& settings) {
    const auto path = telegram_remote_file();
    FileLock lock(path);
    Json normalized = normalize_telegram_settings(settings);
    register_secret(json_str(normalized, "bot_token"));
    save_json(path, normalized, {.secret = true});
}

void store_telegram_update_offset(const std::string& round_token, long long last_update_id) {
    const auto path = telegram_remote_file();
    FileLock lock(path);
    Json settings = normalize_telegram_settings(load_json(path));
    // The token is compared under the same lock as the save, so a token changed after the round
    // began leaves the file alone.
    if (json_str(settings, "bot_token") != round_token) return;
    // An unchanged offset causes no rewrite.
    if (settings["last_update_id"].get<long long>() == last_update_id) return;
    settings["last_update_id"] = last_update_id;
    save_json(path, settings, {.secret = true});
}

OpResult set_remote_control_config(const Json& payload_in) {
    const Json payload = payload_in.is_object() ? payload_in : Json::object();
    Json settings;
    {
        const auto path = telegram_remote_file();
        FileLock lock(path);
        Json current = normalize_telegram_settings(load_json(path));
        settings = current;
        for (const char* key : {"enabled", "bot_token", "allowed_chat_id", "execute_actions", "api_base"})
            if (payload.contains(key) && !payload[key].is_null()) settings[key] = payload[key];
        settings = normalize_telegram_settings(settings);
        // The comparison happens after normalisation, so " abc " and "abc" count as the same token
        // and keep the offset.
        if (settings["bot_token"] != current["bot_token"]) settings["last_update_id"] = 0;
        register_secret(json_str(settings, "bot_token"));
        save_json(path, settings, {.secret = true});
    }
    // The channels file takes the lock of the Telegram file inside its own; never the other way round.
    update_remote_channels([&](Json& channels) {
        // api_base and last_update_id are not mirrored into the channels entry.
        Json& tg = channels["telegram"];
        for (const char* key : {"enabled", "bot_token", "allowed_chat_id", "execute_actions"})
            tg[key] = settings[key];
    });
    std::string chat = json_str(settings, "allowed_chat_id");
    return OpResult::success(std::string("Telegram remote ") +
                             (json_bool(settings, "enabled") ? "enabled" : "disabled") +
                             ", chat_id=" + (chat.empty() ? "unbound" : chat));
}

} // namespace dz::remote
