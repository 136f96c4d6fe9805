/*
 * Checks and applies one advanced setting chosen by name. apply_advanced_setting finds the name in
 * a fixed table of appliers and refuses a non-object where the entry needs one. It then snapshots
 * the files that setting may write, runs the applier, and puts the files back when the result is
 * not ok or the applier throws. Appliers reject a bad value by throwing Refused, which becomes
 * "{name} update failed: ...". Configurations owned by other modules are handed to the registered
 * owner's save, whose after_save runs only after success. Every result message is scrubbed of
 * stored secrets before it is logged and returned.
 */
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "providers/provider_config.hpp"
#include "providers/provider_table.hpp"
#include "security/policy.hpp"
#include "settings/advanced_settings.hpp"
#include "settings/file_group.hpp"
#include "settings/registry_internal.hpp"
#include "settings/secret_views.hpp"
#include "tasks/task_store.hpp"

#include <cmath>
#include <fmt/format.h>
#include <map>
#include <stdexcept>

namespace dz::settings {

namespace {

namespace fs = std::filesystem;

// A refusal of a value: becomes "{name} update failed: {what}".
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A successful result carrying the given message.
SettingResult done(std::string message) {
    return {true, std::move(message)};
}

// Accepts the shapes flag_value can read: booleans, numbers, strings and null. Arrays and objects
// are refused.
bool is_flag(const Json& v) {
    return v.is_boolean() || v.is_number() || v.is_string() || v.is_null();
}

// Only keys that are present are checked. The first key of a wrong shape throws; absent keys pass.
void require_flags(const Json& obj, std::initializer_list<const char*> keys) {
    for (const char* k : keys)
        if (obj.contains(k) && !is_flag(obj[k])) throw Refused(std::string(k) + " must be true or false");
}

// Numbers and null are accepted as text; booleans, arrays and objects are refused.
void require_texts(const Json& obj, std::initializer_list<const char*> keys) {
    for (const char* k : keys)
        if (obj.contains(k) && !(obj[k].is_string() || obj[k].is_number() || obj[k].is_null()))
            throw Refused(std::string(k) + " must be a text");
}

// A missing or null map passes. Each entry must be a string or a number, so {"headers": {"X":
// true}} is refused as "headers.X must be a text".
void require_text_map(const Json& obj, const char* key) {
    if (!obj.contains(key) || obj[key].is_null()) return;
    if (!obj[key].is_object()) throw Refused(std::string(key) + " must be an object");
    for (const auto& [k, v] : obj[key].items())
        if (!(v.is_string() || v.is_number())) throw Refused(std::string(key) + "." + k + " must be a text");
}

// Accepts integers, unsigned integers, finite floats and numeric strings; booleans and every other
// type are refused.
long long integer_value(const Json& v) {
    if (v.is_boolean()) throw Refused("expects an integer, got " + v.dump());
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_unsigned()) {
        auto u = v.get<unsigned long long>();
        // Unsigned values above 2^62 are refused, so the signed cast below cannot overflow.
        if (u > 1ULL << 62) throw Refused("integer out of range");
        return static_cast<long long>(u);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Floats are truncated toward zero, so 2.9 gives 2 and -2.9 gives -2. Non-finite values
        // and magnitudes above 1e15 are refused.
        if (!std::isfinite(d) || std::fabs(d) > 1e15) throw Refused("integer out of range");
        return static_cast<long long>(d);
    }
    if (v.is_string()) {
        std::string t = trim(v.get<std::string>());
        std::size_t used = 0;
        long long n = 0;
        try {
            // stoll throws on missing digits or overflow. The catch turns both into used = 0, so
            // they meet the same refusal as trailing text: "12px" uses 2 of 4 characters and is
            // refused.
            n = std::stoll(t, &used, 10);
        } catch (...) {
            used = 0;
        }
        if (t.empty() || used != t.size()) throw Refused("invalid integer: '" + t + "'");
        return n;
    }
    throw Refused("expects an integer, got " + v.dump());
}

// Numbers and fully numeric strings are accepted, so "1e3" gives 1000. The finiteness check also
// refuses strings such as "inf" that stod parses.
double number_value(const Json& v) {
    double d = 0;
    if (v.is_number() && !v.is_boolean()) {
        d = v.get<double>();
    } else if (v.is_string()) {
        std::string t = trim(v.get<std::string>());
        std::size_t used = 0;
        try {
            d = std::stod(t, &used);
        } catch (...) {
            used = 0;
        }
        if (t.empty() || used != t.size()) throw Refused("invalid number: '" + t + "'");
    } else {
        throw Refused("expects a number, got " + v.dump());
    }
    if (!std::isfinite(d)) throw Refused("number must be finite");
    return d;
}

// Only real strings are accepted here, unlike require_texts, which also takes numbers. The result
// is trimmed.
std::string text_value(const std::string& name, const Json& v) {
    if (!v.is_string()) throw Refused(name + " expects a text");
    return trim(v.get<std::string>());
}

// A switch sent by a form: booleans, numbers, or the words of a checkbox ("false", "0", "no", "off" and
// blank are off); null gives the default.
bool flag_value(const Json& v, bool fallback) {
    if (v.is_null()) return fallback;
    if (v.is_string()) {
        std::string t = to_lower(trim(v.get<std::string>()));
        return !(t.empty() || t == "false" || t == "0" || t == "no" || t == "off");
    }
    return json_truthy(v);
}

// ---- provider keys and routing --------------------------------------------------------------------

SettingResult apply_provider_config(const Json& value) {
    // Every field's shape is checked before any file is read, so a malformed value touches
    // nothing.
    require_texts(value, {"provider", "api_key", "model", "base_url"});
    require_flags(value, {"make_active"});
    if (value.contains("api_keys") && !value["api_keys"].is_null()) {
        if (!value["api_keys"].is_array()) throw Refused("api_keys must be a list of texts");
        for (const auto& k : value["api_keys"])
            if (!k.is_string()) throw Refused("api_keys must be a list of texts");
    }
    for (const char* k : {"models", "model_candidates"})
        if (value.contains(k) && !(value[k].is_array() || value[k].is_string() || value[k].is_null()))
            throw Refused(std::string(k) + " must be a list of model names");
    std::string base_url = trim(json_str(value, "base_url"));
    // rfind with position 0 is a prefix test. A blank base_url skips it.
    if (!base_url.empty() && base_url.rfind("http://", 0) != 0 && base_url.rfind("https://", 0) != 0)
        throw Refused("base_url must start with http:// or https://");

    std::string provider = providers::normalize_provider_name(text_of(value.value("provider", Json(""))));
    // The stored entry of this provider is read so that key slots sent back as "__KEEP__" can be
    // resolved against the keys already stored.
    Json file = providers::ensure_apikey_file(false);
    Json stored = Json::object();
    if (const Json* ps = json_get(file, "providers"); ps && ps->contains(provider)) stored = (*ps)[provider];

    providers::ProviderKeyUpdate update;
    update.provider = provider;
    update.key = Json(resolve_provider_slots(value, stored));
    // make_active defaults to true when it is missing or null.
    update.make_active = flag_value(value.value("make_active", Json()), true);
    if (value.contains("model") && !value["model"].is_null()) update.model = trim(text_of(value["model"]));
    const Json* models = json_get(value, "models");
    // "models" takes precedence; "model_candidates" is used only when "models" is missing or null.
    if (!models || models->is_null()) models = json_get(value, "model_candidates");
    if (models && !models->is_null()) update.model_candidates = *models;
    // base_url is forwarded whenever it is present and non-null, so an empty text is passed on as
    // empty.
    if (value.contains("base_url") && !value["base_url"].is_null()) update.base_url = base_url;
    auto r = providers::set_provider_api_key(update);
    if (r.ok) providers::ensure_apikey_file(false); // reloads the active provider and model
    return {r.ok, r.message};
}

// Only validates; it writes nothing. Absent keys are skipped, and null is skipped everywhere
// except selection_mode.
void check_routing(const Json& value) {
    require_flags(value, {"mix_chat_providers", "prefer_local_models", "allow_cooldown_override"});
    if (value.contains("selection_mode")) {
        std::string mode = to_lower(trim(text_of(value["selection_mode"])));
        // Four modes are accepted: priority, random, balanced_random and ordered.
        if (mode != "priority" && mode != "random" && mode != "balanced_random" && mode != "ordered")
            throw Refused("selection_mode must be priority, random or balanced_random");
    }
    struct Bound {
        const char* key;
        long long low, high;
    };
    // Bounds are inclusive, so provider_attempt_limit 24 passes and 25 is refused. The string "8"
    // is accepted through integer_value.
    for (const Bound& b : {Bound{"global_token_cap", 0, 1000000}, Bound{"provider_attempt_limit", 1, 24},
                           Bound{"per_provider_model_limit", 1, 8}, Bound{"per_provider_key_limit", 1, 8}}) {
        if (!value.contains(b.key) || value[b.key].is_null()) continue;
        long long n = integer_value(value[b.key]);
        if (n < b.low || n > b.high)
            throw Refused(fmt::format("{} must be between {} and {}", b.key, b.low, b.high));
    }
    if (value.contains("role_token_caps") && !value["role_token_caps"].is_null()) {
        if (!value["role_token_caps"].is_object()) throw Refused("role_token_caps must be an object");
        // Role caps only need to be non-negative integers; there is no upper bound.
        for (const auto& [role, cap] : value["role_token_caps"].items())
            if (integer_value(cap) < 0) throw Refused("role_token_caps." + role + " must not be negative");
    }
}

// ---- security policy and its quarantine folder ---------------------------------------------------------

SettingResult apply_security_policy(const Json& value) {
    require_flags(value, {"allow_file_delete", "allow_browser_interactive", "allow_environment_install",
                          "allow_system_command_override", "allow_openclaw_skill_import"});
    if (value.contains("tool_permissions") && !value["tool_permissions"].is_null()) {
        if (!value["tool_permissions"].is_object()) throw Refused("tool_permissions must be an object");
        for (const auto& [tool, on] : value["tool_permissions"].items())
            if (!is_flag(on)) throw Refused("tool_permissions." + tool + " must be true or false");
    }
    if (value.contains("quarantine_dir") &&
        !(value["quarantine_dir"].is_string() || value["quarantine_dir"].is_null()))
        throw Refused("quarantine_dir must be a text");
    // The quarantine folder is resolved from the stored policy and from the normalised new one, so
    // a change of folder can be detected.
    Json before = security::load_policy_state().policy;
    Json after = security::normalize_security_policy(value);
    fs::path old_dir = security::resolve_quarantine_dir(before, work_root());
    fs::path new_dir = security::resolve_quarantine_dir(after, work_root());
    // The comparison is lexical: "a/./b" equals "a/b", but symbolic links are not resolved.
    bool moved = old_dir.lexically_normal() != new_dir.lexically_normal();
    if (moved) {
        // The new folder must be one the user may write to; the old one and its files stay where they are.
        PathResult r = resolve_user_writable_path(new_dir.string());
        // This check runs before the policy is saved, so a refused folder leaves the policy file
        // untouched.
        if (!r) throw Refused("quarantine folder: " + r.error);
    }
    // A failed save returns its own message, and apply_advanced_setting then restores the policy
    // file from its snapshot.
    auto result = security::set_security_policy(value);
    if (!result.ok) return {false, result.message};
    if (moved) {
        std::error_code ec;
        // The folder is created only after the policy is saved. A failure here throws, and the
        // snapshot puts the previous policy file back.
        fs::create_directories(new_dir, ec);
        if (ec || !fs::is_directory(new_dir))
            throw Refused("cannot create quarantine folder " + new_dir.string());
    }
    return done("security policy updated");
}

// ---- configurations saved by their owners --------------------------------------------------------------

SettingResult save_by_owner(const std::string& name, const Json& value) {
    auto owner = setting_owner(name);
    // With no registered owner, the setting is refused as unavailable.
    if (!owner) throw Refused("not available in this build");
    return owner->save(value);
}

SettingResult apply_remote_control(const Json& value) {
    require_flags(value, {"enabled", "execute_actions"});
    require_texts(value, {"bot_token", "token", "allowed_chat_id", "chat_id"});
    // The stored settings are passed along so that "__KEEP__" secrets are resolved before the
    // owner saves.
    return save_by_owner("REMOTE_CONTROL_CONFIG", resolve_remote_control(value, stored_telegram_settings()));
}

SettingResult apply_remote_channels(const Json& value) {
    const Json* given = json_get(value, "channels");
    // Channels are read from "channels" when it is an object, otherwise from the value itself.
    // Non-object entries are not checked here.
    const Json& channels = given && given->is_object() ? *given : value;
    for (const auto& [name, entry] : channels.items()) {
        if (!entry.is_object()) continue;
        require_flags(entry, {"enabled", "execute_actions"});
        for (const auto& f : channel_secret_fields())
            if (entry.contains(f) && !(entry[f].is_string() || entry[f].is_null()))
                throw Refused(name + "." + f + " must be a text");
    }
    Json resolved = resolve_remote_channels(value, stored_remote_channels(), stored_telegram_settings());
    return save_by_owner("REMOTE_CHANNELS_CONFIG", resolved);
}

SettingResult apply_mcp_servers(const Json& value) {
    if (value.contains("servers") && !value["servers"].is_null()) {
        if (!value["servers"].is_array()) throw Refused("servers must be a list");
        for (const auto& s : value["servers"]) {
            if (!s.is_object()) throw Refused("every server must be an object");
            require_text_map(s, "headers");
            require_text_map(s, "env");
        }
    }
    Json resolved = resolve_mcp_config(value, stored_mcp_config());
    // "instructions" is dropped before the owner saves the configuration.
    resolved.erase("instructions");
    SettingResult r = save_by_owner("MCP_SERVERS_CONFIG", resolved);
    if (r.ok) r.message = "MCP servers updated";
    return r;
}

SettingResult apply_web_security(const Json& value) {
    require_flags(value, {"enable_public_tunnel", "require_token_for_api", "allow_localhost_without_token"});
    require_texts(value, {"api_token", "token"});
    Json v = value;
    // The masked display of the token is dropped so it is never saved back.
    v.erase("token_masked");
    return save_by_owner("WEB_SECURITY_CONFIG", v);
}

// ---- live values -------------------------------------------------------------------------------------

SettingResult apply_camera_cooldown(const Json& value) {
    // Negative values are clamped to 0, so -5 stores 0; "30" stores 30.
    long long n = std::max(0LL, integer_value(value));
    set_live_setting("CAMERA_AI_COOLDOWN", n);
    return done(fmt::format("CAMERA_AI_COOLDOWN = {}", n));
}

SettingResult apply_last_camera_time(const Json& value) {
    double t = number_value(value);
    // Zero is allowed; only negative times are refused.
    if (t < 0) throw Refused("last_camera_ai_time must not be negative");
    set_live_setting("last_camera_ai_time", t);
    return done(fmt::format("last_camera_ai_time = {:.2f}", t));
}

SettingResult apply_mic_muted(const Json& value) {
    // Uses json_truthy rather than flag_value, so strings are not read by the checkbox words.
    bool muted = json_truthy(value);
    set_live_setting("MIC_MUTED", muted);
    return done(muted ? "MIC_MUTED = True" : "MIC_MUTED = False");
}

SettingResult apply_stop(const Json& value) {
    // The reason comes from an object's "reason" or from the value itself. A blank reason becomes
    // "ui_stop".
    std::string reason =
        value.is_object() ? trim(text_of(value.value("reason", Json("")))) : trim(text_of(value));
    if (reason.empty()) reason = "ui_stop";
    auto [accepted, task_id] = tasks::request_current_task_stop(reason);
    // A not-ok result when no current task accepted the stop request.
    if (!accepted) return {false, "目前沒有可停止的任務"};
    return done("已要求停止任務：" + task_id);
}

using Applier = SettingResult (*)(const Json&);
// apply_advanced_setting checks needs_object before the applier runs, refusing any value that is
// not an object.
struct SettingKind {
    Applier apply;
    bool needs_object;
};

// The table is built once, on first use. Lookup is case-sensitive, so "last_camera_ai_time" must
// arrive in lowercase.
const std::map<std::string, SettingKind>& appliers() {
    static const std::map<std::string, SettingKind> table = {
        {"API_PROVIDER_CONFIG", {apply_provider_config, true}},
        {"WEB_SECURITY_CONFIG", {apply_web_security, true}},
        {"API_ROUTING_CONFIG",
         {[](const Json& v) {
              // The routing is checked before it is saved, and the provider file is reloaded
              // afterwards.
              check_routing(v);
              providers::set_ai_routing_config(v);
              providers::ensure_apikey_file(false);
              return done("API routing updated");
          },
          true}},
        {"SECURITY_POLICY_CONFIG", {apply_security_policy, true}},
        {"WORK_ROOT_CONFIG",
         {[](const Json& v) {
              // The folder may be given as a text or as an object.
              if (!v.is_object() && !v.is_string()) throw Refused("expects a folder path");
              OpResult r = apply_work_root_setting(v);
              return SettingResult{r.ok, text_form(r.result)};
          },
          false}},
        {"STOP_CURRENT_TASK", {apply_stop, false}},
        {"REMOTE_CONTROL_CONFIG", {apply_remote_control, true}},
        {"REMOTE_CHANNELS_CONFIG", {apply_remote_channels, true}},
        {"MCP_SERVERS_CONFIG", {apply_mcp_servers, true}},
        {"CAMERA_AI_COOLDOWN", {apply_camera_cooldown, false}},
        {"AI_PROVIDER",
         {[](const Json& v) {
              std::string name = text_value("AI_PROVIDER", v);
              if (name.empty()) return SettingResult{false, "AI_PROVIDER cannot be empty"};
              auto r = providers::set_active_ai_provider(name);
              if (r.ok) providers::ensure_apikey_file(false);
              return SettingResult{r.ok, r.message};
          },
          false}},
        {"AI_MODEL",
         {[](const Json& v) {
              std::string model = text_value("AI_MODEL", v);
              if (model.empty()) return SettingResult{false, "AI_MODEL cannot be empty"};
              auto r = providers::set_active_ai_model(model);
              if (r.ok) providers::ensure_apikey_file(false);
              return SettingResult{r.ok, r.message};
          },
          false}},
        {"MIC_MUTED", {apply_mic_muted, false}},
        {"last_camera_ai_time", {apply_last_camera_time, false}},
    };
    return table;
}

} // namespace

std::vector<fs::path> files_written_by(const std::string& name) {
    // Both remote settings list both remote files, so either apply can have both restored. Names
    // not listed give nothing, so live values and a task stop are never put back.
    if (name == "API_PROVIDER_CONFIG" || name == "API_ROUTING_CONFIG" || name == "AI_PROVIDER" ||
        name == "AI_MODEL")
        return {providers::apikey_file_path()};
    if (name == "SECURITY_POLICY_CONFIG") return {security::security_policy_file()};
    if (name == "WORK_ROOT_CONFIG") return {data_file("runtime_paths.json")};
    if (name == "REMOTE_CONTROL_CONFIG" || name == "REMOTE_CHANNELS_CONFIG")
        return {data_file("telegram_remote.json"), data_file("remote_channels.json")};
    if (name == "MCP_SERVERS_CONFIG") return {data_file("mcp_servers.json")};
    if (name == "WEB_SECURITY_CONFIG") return {data_file("web_security.json")};
    return {};
}

SettingResult apply_advanced_setting(const std::string& name, const Json& value) {
    auto it = appliers().find(name);
    if (it == appliers().end()) return {false, name + " is not a supported setting"};
    SettingResult result;
    // A non-object is refused before any snapshot is taken or applier runs.
    if (it->second.needs_object && !value.is_object()) {
        result = {false, name + " expects a JSON object"};
    } else {
        // The snapshot is taken before the applier writes anything.
        FileGroupSnapshot kept(files_written_by(name));
        try {
            result = it->second.apply(value);
        } catch (const std::exception& e) {
            // Refused and any other std::exception both become a failed result with the setting's
            // name.
            result = {false, name + " update failed: " + e.what()};
        }
        // Files are restored only on failure and only when the setting writes any.
        if (!result.ok && !files_written_by(name).empty()) {
            kept.restore();
            // What the process keeps in memory follows the files put back.
            if (files_written_by(name).front() == providers::apikey_file_path())
                providers::ensure_apikey_file(false);
        }
    }
    // after_save runs only on success. A failure inside it is only logged, and the result stays
    // ok.
    if (result.ok)
        if (auto owner = setting_owner(name); owner && owner->after_save) {
            try {
                owner->after_save();
            } catch (const std::exception& e) {
                log_warn("[SETTINGS] " + name + " follow-up failed: " + e.what(), "settings");
            }
        }
    // Stored secrets are scrubbed before the message is logged or returned.
    result.message = scrub_secrets(result.message, stored_secrets());
    std::string line = "[SETTINGS] " + name + (result.ok ? " updated: " : " refused: ") + result.message;
    if (result.ok)
        log_info(line, "settings");
    else
        log_warn(line, "settings");
    return result;
}

} // namespace dz::settings
