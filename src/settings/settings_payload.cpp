/*
 * Builds the advanced settings payload for the console: constants and live variables as typed
 * setting items, web links, provider and key settings, security and storage settings, locally
 * detected models, activity, the remote control and channel views, the MCP and web security views,
 * and agent capabilities. Sections with a registered provider are read through it, falling back to
 * defaults when none exists or it throws. Local provider detection runs once and feeds both the
 * provider entries and local_models. Each view masks its own secrets, and the whole payload is
 * scrubbed of every stored secret as the last step.
 */
#include "actions/dispatch/repeat_guard.hpp"
#include "core/activity.hpp"
#include "core/json_store.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "exec/shell.hpp"
#include "providers/local_detection.hpp"
#include "providers/provider_config.hpp"
#include "providers/provider_table.hpp"
#include "providers/setup_text.hpp"
#include "security/policy.hpp"
#include "settings/advanced_settings.hpp"
#include "settings/registry_internal.hpp"
#include "settings/secret_views.hpp"
#include "tasks/task_store.hpp"

#include <algorithm>
#include <map>

namespace dz::settings {

namespace {

// The settings the console may change: name -> type.
const std::map<std::string, std::string>& editable_settings() {
    // Only these names are marked editable, and their type here overrides the type inferred from
    // the value.
    static const std::map<std::string, std::string> table = {{"CAMERA_AI_COOLDOWN", "int"},
                                                             {"AI_PROVIDER", "str"},
                                                             {"AI_MODEL", "str"},
                                                             {"MIC_MUTED", "bool"},
                                                             {"last_camera_ai_time", "float"}};
    return table;
}

// Live variables listed beside the constants, each read through live_setting_value when the
// payload is built.
const char* const kVisibleVariables[] = {"last_camera_ai_time"};

// The named constants and globals of the modules this one can see, each read when the payload is built.
std::vector<std::pair<std::string, std::function<Json()>>> builtin_constants() {
    // Makes a reader that resolves the data file path when it is called, not when the table is
    // built.
    auto data = [](const char* name) { return [name] { return Json(data_file(name).string()); }; };
    std::vector<std::pair<std::string, std::function<Json()>>> c = {
        {"ACTION_EXECUTION_HISTORY_SIZE", [] { return Json(actions::ACTION_EXECUTION_HISTORY_SIZE); }},
        {"ACTION_REPEAT_LIMIT", [] { return Json(actions::ACTION_REPEAT_LIMIT); }},
        {"ACTION_REPEAT_WINDOW_SEC", [] { return Json(actions::ACTION_REPEAT_WINDOW_SEC); }},
        {"AGENT_HISTORY_LIMIT", [] { return Json(tasks::AGENT_HISTORY_LIMIT); }},
        {"AGENT_REPAIR_LIMIT", [] { return Json(tasks::AGENT_REPAIR_LIMIT); }},
        {"AGENT_TASK_STATE_FILE", data("agent_task_state.json")},
        {"AGENT_TRACE_LIMIT", [] { return Json(tasks::AGENT_TRACE_LIMIT); }},
        {"AI_ALARM_FILE", data("ai_alarms.json")},
        {"AI_API_TIMEOUT", [] { return Json(providers::AI_API_TIMEOUT); }},
        {"AI_MODEL", [] { return Json(providers::get_active_ai_runtime().second); }},
        {"AI_PROVIDER", [] { return Json(providers::get_active_ai_runtime().first); }},
        {"AI_RUNTIME_STATUS_FILE", data("ai_runtime_status.json")},
        {"APIKEY_FILE", [] { return Json(providers::apikey_file_path().string()); }},
        {"API_KEY_RUNTIME_FILE", data("api_key_runtime.json")},
        {"BASE", [] { return Json(base_dir().string()); }},
        {"CAMERAS_FILE", data("cameras.json")},
        {"CAMERA_AI_COOLDOWN", [] { return live_setting_value("CAMERA_AI_COOLDOWN"); }},
        {"COMMAND_OUTPUT_LIMIT", [] { return Json(exec::COMMAND_OUTPUT_LIMIT); }},
        {"CONTEXT_FILE", data("context_memory.json")},
        {"DATA", [] { return Json(data_dir().string()); }},
        {"ESP_FILE", data("esp_devices.json")},
        {"ESP_INBOX_FILE", data("esp_inbox.json")},
        {"LOCAL_DETECTION_TTL", [] { return Json(providers::LOCAL_DETECTION_TTL); }},
        {"LOCAL_PROBE_TIMEOUT", [] { return Json(providers::LOCAL_PROBE_TIMEOUT); }},
        {"LONG_TERM_MEMORY_FILE", data("long_term_memory.json")},
        {"MCP_SERVERS_FILE", data("mcp_servers.json")},
        {"MIC_MUTED", [] { return live_setting_value("MIC_MUTED"); }},
        {"MUTABLE_RUNTIME_DIRS", [] { return Json(MUTABLE_RUNTIME_DIRS); }},
        {"PROVIDER_HEALTH_FILE", data("provider_health.json")},
        {"RECOVERY_QUEUE_FILE", data("recovery_queue.json")},
        {"REMOTE_CHANNELS_FILE", data("remote_channels.json")},
        {"RUNTIME_PATHS_FILE", data("runtime_paths.json")},
        {"SECURITY_POLICY_FILE", [] { return Json(security::security_policy_file().string()); }},
        {"SKILL_CATALOG_FILE", data("skill_catalog.json")},
        {"TASK_FILE", data("tasks.txt")},
        {"TELEGRAM_REMOTE_FILE", data("telegram_remote.json")},
        {"VOICE_DEVICES_FILE", data("voice_devices.json")},
        {"WEB_LOG_MAX", [] { return Json(WEB_LOG_MAX); }},
        {"WEB_SECURITY_FILE", data("web_security.json")},
        {"WORK_ROOT", [] { return Json(work_root().string()); }},
    };
    return c;
}

std::string kind_of(const Json& v) {
    if (v.is_boolean()) return "bool";
    // Unsigned numbers count as int too; anything not bool or numeric, including null, arrays and
    // objects, is reported as str.
    if (v.is_number_integer() || v.is_number_unsigned()) return "int";
    if (v.is_number_float()) return "float";
    return "str";
}

bool plain_kind(const Json& v) {
    return v.is_boolean() || v.is_number() || v.is_string();
}

Json setting_item(const std::string& name, const std::string& source, const Json& value) {
    auto editable = editable_settings().find(name);
    Json item = Json::object();
    item["name"] = name;
    item["source"] = source;
    // A listed name takes its declared type, so MIC_MUTED is reported as bool whatever kind its
    // value has.
    item["type"] = editable != editable_settings().end() ? editable->second : kind_of(value);
    // Arrays, objects and null are shown as text and are never editable, even for a listed name.
    item["value"] = plain_kind(value) ? value : Json(text_form(value));
    item["editable"] = editable != editable_settings().end() && plain_kind(value);
    return item;
}

Json constants_list() {
    std::map<std::string, std::function<Json()>> all;
    // Builtins go in first, so a registered constant of the same name replaces them; the map also
    // sorts the list by name.
    for (auto& [name, fn] : builtin_constants())
        all[name] = fn;
    for (auto& [name, fn] : registered_constants())
        all[name] = fn;
    Json out = Json::array();
    for (auto& [name, fn] : all) {
        Json value;
        // A reader that throws still yields an item, valued "unavailable: " plus the message, so
        // one failing constant does not drop the list.
        try {
            value = fn();
        } catch (const std::exception& e) {
            value = std::string("unavailable: ") + e.what();
        }
        out.push_back(setting_item(name, "constant", value));
    }
    return out;
}

Json section_or(const std::string& key, Json fallback) {
    auto provider = section_provider(key);
    // No provider, or one that throws, gives the fallback; a throw is also logged as a warning.
    if (!provider) return fallback;
    try {
        return provider();
    } catch (const std::exception& e) {
        log_warn("[SETTINGS] section " + key + " unavailable: " + e.what(), "settings");
        return fallback;
    }
}

Json web_links() {
    // Used only when the web_links section yields nothing, and both links then point at the local
    // address.
    std::string local = "http://127.0.0.1:5050";
    Json fallback = Json{{"local", local}, {"public", local}, {"provider", "local"}};
    return section_or("web_links", fallback);
}

Json provider_entries(const Json& file, const Json& detected) {
    const Json* providers = json_get(file, "providers");
    std::vector<std::string> names;
    // Only object entries are listed, sorted by name so the order does not depend on the file.
    if (providers && providers->is_object())
        for (const auto& [name, entry] : providers->items())
            if (entry.is_object()) names.push_back(name);
    std::sort(names.begin(), names.end());
    Json out = Json::array();
    for (const auto& name : names) {
        const Json& entry = (*providers)[name];
        const Json* found = json_get(detected, name);
        Json item = Json::object();
        item["provider"] = name;
        std::string company = trim(json_str(entry, "company"));
        // An empty or blank company falls back to the provider name.
        item["company"] = company.empty() ? name : company;
        fill_provider_key_view(item, entry);
        item["model"] = entry.value("model", Json(""));
        item["model_candidates"] = entry.value("model_candidates", Json::array());
        item["base_url"] = entry.value("base_url", Json(""));
        item["chat_capable"] = providers::is_chat_capable(name);
        // Detection results are matched by provider name; without a match the provider is not
        // locally available and shows no detected models.
        item["local_available"] = found && json_bool(*found, "available");
        item["detected_model"] = found ? json_str(*found, "model") : "";
        // At most the first ten detected models are shown.
        item["detected_models"] =
            found ? json_first_items(found->value("models", Json::array()), 10) : Json::array();
        item["instructions"] = providers::provider_operation_text(name);
        out.push_back(std::move(item));
    }
    return out;
}

Json api_settings(const Json& detected) {
    Json file = providers::ensure_apikey_file(true);
    // An active provider that is empty after normalizing is shown as groq.
    std::string active = providers::normalize_provider_name(json_str(file, "active_provider"));
    return Json{{"active_provider", active.empty() ? "groq" : active},
                {"providers", provider_entries(file, detected)},
                {"routing", providers::get_ai_routing_config(&file)}};
}

Json storage_settings() {
    Json configured = get_runtime_paths_config();
    // work_root() is the path in effect, while configured_work_root is what the runtime paths
    // config holds, which may be empty.
    return Json{{"work_root", work_root().string()},
                {"configured_work_root", json_str(configured, "work_root")},
                {"default_output_dir", (work_root() / "outputs").string()},
                // The machine is Linux: the folders to avoid are named as they are here.
                {"instructions", "Changes take effect for new outputs immediately. Use Documents, Desktop, "
                                 "Downloads, or a project-local folder. Do not point this to system folders "
                                 "such as /usr, /etc or /bin."}};
}

Json security_settings() {
    Json policy = security::load_policy_state().policy;
    policy["summary"] = security::summarize_security_policy(policy);
    return policy;
}

} // namespace

Json get_advanced_settings_payload() {
    // Detection runs once here and is passed to api_settings and stored as local_models, so both
    // show the same result.
    Json detected = providers::detect_local_chat_providers(true);
    Json links = web_links();
    Json payload = Json::object();
    payload["constants"] = constants_list();
    Json variables = Json::array();
    for (const char* name : kVisibleVariables)
        variables.push_back(setting_item(name, "variable", live_setting_value(name)));
    payload["variables"] = variables;
    payload["web_links"] = links;
    payload["api_settings"] = api_settings(detected);
    payload["security_settings"] = security_settings();
    payload["storage_settings"] = storage_settings();
    payload["local_models"] = detected;
    payload["runtime_activity"] = get_ai_activity();
    // The public link from web_links is the URL shown for remote control.
    payload["remote_control"] = remote_control_view(stored_telegram_settings(), json_str(links, "public"));
    Json channels = stored_remote_channels();
    // The Telegram file is the master copy of the Telegram channel.
    Json telegram = stored_telegram_settings();
    // The Telegram settings overwrite the channels document's telegram entry field by field before
    // the view masks it.
    for (auto& [k, v] : telegram.items())
        channels["channels"]["telegram"][k] = v;
    payload["remote_channels"] = remote_channels_view(channels);
    payload["mcp_settings"] = mcp_settings_view(stored_mcp_config());
    // Without a registered web_security section the file is read directly.
    Json security = section_or("web_security", load_json(data_file("web_security.json")));
    payload["web_security"] = web_security_view(security);
    payload["agent_capabilities"] = section_or("agent_capabilities", Json::object());
    // Whatever a section brought along, no stored secret leaves in clear.
    scrub_secrets(payload, stored_secrets());
    return payload;
}

} // namespace dz::settings
