// Providers of snapshot sections, runtime fields and dashboard sections, and their defaults.
#include "tasks/snapshot_registry.hpp"

#include "core/errors.hpp"
#include "core/log.hpp"
#include "tasks/snapshot_internal.hpp"

#include <map>
#include <mutex>

namespace dz::tasks {

namespace {

// Three name-keyed provider tables share one mutex. Registering a name that is already present
// replaces its provider.
struct Providers {
    std::mutex mu;
    std::map<std::string, std::function<Json()>> sections;
    std::map<std::string, std::function<Json()>> runtime_fields;
    std::map<std::string, std::function<Json()>> dashboard_sections;
};

Providers& providers() {
    static Providers p;
    return p;
}

// The member pointer picks one of the three tables. A copy of the provider is returned, so it runs
// after the lock is released; a missing name gives an empty function.
std::function<Json()> find_provider(std::map<std::string, std::function<Json()>> Providers::*table,
                                    const std::string& name) {
    auto& p = providers();
    std::lock_guard lock(p.mu);
    auto it = (p.*table).find(name);
    return it == (p.*table).end() ? nullptr : it->second;
}

// A provider that fails leaves the default in place: a view never fails because one module did.
Json call_or(const std::function<Json()>& provider, const std::string& what, Json fallback) {
    if (!provider) return fallback;
    try {
        Json value = provider();
        // A provider that returns null also falls back to the default.
        return value.is_null() ? fallback : value;
    } catch (const std::exception& e) {
        // Only std::exception is caught and logged; other throws pass through to the caller.
        log_exception_safe("AGENT_STATE][" + what, e, "agent", "WARN");
        return fallback;
    }
}

} // namespace

void register_snapshot_section(const std::string& name, std::function<Json()> provider) {
    auto& p = providers();
    std::lock_guard lock(p.mu);
    p.sections[name] = std::move(provider);
}

void register_runtime_field(const std::string& field, std::function<Json()> provider) {
    auto& p = providers();
    std::lock_guard lock(p.mu);
    p.runtime_fields[field] = std::move(provider);
}

void register_dashboard_section(const std::string& name, std::function<Json()> provider) {
    auto& p = providers();
    std::lock_guard lock(p.mu);
    p.dashboard_sections[name] = std::move(provider);
}

void clear_snapshot_registry() {
    auto& p = providers();
    std::lock_guard lock(p.mu);
    p.sections.clear();
    p.runtime_fields.clear();
    p.dashboard_sections.clear();
}

// Default shapes for the known sections. Any other name gets an empty object.
Json default_snapshot_section(const std::string& name) {
    if (name == "schedule")
        return Json{{"count", 0},
                    {"text_count", 0},
                    {"alarm_count", 0},
                    {"next_alarm", Json{{"id", ""}, {"time", ""}, {"message", ""}, {"repeat", ""}}}};
    if (name == "esp_inbox") return Json{{"count", 0}, {"recent_devices", Json::array()}};
    if (name == "workspace_memory") return Json{{"count", 0}};
    if (name == "long_term_memory") return Json{{"count", 0}, {"recent_titles", Json::array()}};
    if (name == "libs")
        return Json{{"count", 0}, {"names", Json::array()}, {"archived_count", 0}, {"historical_count", 0}};
    if (name == "self_improvement") return Json{{"count", 0}, {"last", Json::object()}};
    return Json::object();
}

Json snapshot_section(const std::string& name) {
    return call_or(find_provider(&Providers::sections, name), name, default_snapshot_section(name));
}

// Runtime fields in their order, with the values a fresh installation reports.
const std::vector<std::pair<std::string, Json>>& runtime_field_defaults() {
    // Built once, on first use; the order here is the order of the runtime section.
    static const std::vector<std::pair<std::string, Json>> defaults = {
        {"mic_muted", false},
        {"voice_input_blocked", false},
        {"voice_input_block_reason", ""},
        {"voice_input_block_remaining", 0.0},
        {"camera_ai_cooldown", 8},
        {"last_camera_ai_time", 0},
        {"seconds_since_last_camera_ai", 999999.0},
        {"command_sessions", 0},
        {"python_sessions", 0},
        {"action_guard_tracked", 0},
        {"action_guard_limit", 3},
        {"last_ai_provider_used", ""},
        {"last_ai_model_used", ""},
    };
    return defaults;
}

Json runtime_field(const std::string& field, const Json& fallback) {
    return call_or(find_provider(&Providers::runtime_fields, field), field, fallback);
}

Json dashboard_section(const std::string& name) {
    Json fallback = Json::object();
    // The dashboard fallback for self_improvement holds "recent", while the snapshot default holds
    // "last".
    if (name == "self_improvement") fallback = Json{{"count", 0}, {"recent", Json::array()}};
    return call_or(find_provider(&Providers::dashboard_sections, name), name, fallback);
}

} // namespace dz::tasks
