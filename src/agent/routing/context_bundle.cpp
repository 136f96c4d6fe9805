/*
 * Gathers everything one prompt needs into a single JSON bundle. It derives a memory query from
 * the request or event, searches workspace and long-term memory, loads stored memories and agent
 * state, builds the execution brief from those hits, and serializes each part with a length cap.
 * Data owned by other modules arrives through named callbacks registered with set_context_source;
 * the registry is guarded by one mutex and read on every build, so a source installed or removed
 * takes effect at the next build. The bundle carries capped text for the prompt template and, for
 * context, memories, agent state and brief, the full JSON value as well.
 */
#include "agent/routing/context_bundle.hpp"

#include "agent/routing/codex_brief.hpp"
#include "agent/routing/request_terms.hpp"
#include "core/clock.hpp"
#include "core/context_store.hpp"
#include "core/json_store.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/time_zone.hpp"
#include "memory/long_term_memory.hpp"
#include "memory/workspace_notes.hpp"
#include "providers/provider_config.hpp"
#include "tasks/task_store.hpp"

#include <ctime>
#include <map>
#include <mutex>

namespace dz::agent {

namespace {

// Name-to-callback registry shared by set_context_source and from_source; every access takes
// g_sources_mu.
std::mutex g_sources_mu;
std::map<std::string, std::function<Json()>> g_sources;

Json from_source(const std::string& name, Json fallback) {
    // The callback is copied under the lock and called after the lock is released, so a slow
    // source does not block registration, and a source that itself calls set_context_source does
    // not deadlock on the mutex.
    std::function<Json()> source;
    {
        std::lock_guard lock(g_sources_mu);
        auto it = g_sources.find(name);
        if (it != g_sources.end()) source = it->second;
    }
    if (!source) return fallback;
    Json value = source();
    // A source that answers null counts as unset and yields the fallback.
    return value.is_null() ? fallback : value;
}

std::string text_source(const std::string& name) {
    Json v = from_source(name, "");
    // A missing source gives the empty-string fallback; any non-string value is turned into
    // compact JSON text.
    return v.is_string() ? v.get<std::string>() : compact_json(v);
}

// Keeps the last n items of an array, or the last n keys of an object in iteration order; e.g. an
// object with 25 keys and n=20 skips the first 5. Other values, and containers with at most n
// items, pass through unchanged.
Json last_entries(const Json& value, std::size_t n) {
    if (value.is_array()) {
        if (value.size() <= n) return value;
        return Json(value.end() - static_cast<std::ptrdiff_t>(n), value.end());
    }
    if (value.is_object()) {
        if (value.size() <= n) return value;
        Json out = Json::object();
        std::size_t skip = value.size() - n, i = 0;
        for (const auto& [k, v] : value.items())
            if (i++ >= skip) out[k] = v;
        return out;
    }
    return value;
}

// Counterpart keeping the first n items; only arrays are cut.
Json first_entries(const Json& value, std::size_t n) {
    if (!value.is_array() || value.size() <= n) return value;
    return Json(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n));
}

// The schedule source trimmed to its 12 latest structured entries and its first 20 text tasks; a
// non-object value is returned untouched.
Json schedule_context() {
    Json schedule = from_source("schedule", Json::object());
    if (!schedule.is_object()) return schedule;
    if (schedule.contains("structured")) schedule["structured"] = last_entries(schedule["structured"], 12);
    if (schedule.contains("text_tasks")) schedule["text_tasks"] = first_entries(schedule["text_tasks"], 20);
    return schedule;
}

// The memory queries use the request text, else the event data as JSON text.
std::string memory_query(const std::string& request, const Json& event_data) {
    // An empty request falls back to the event data, cut to 400 code points so a large payload
    // does not become a huge search query.
    if (!request.empty()) return request;
    return cp_prefix(compact_json(event_data), 400);
}

} // namespace

// Registers, replaces or, with an empty function, removes a named source.
void set_context_source(const std::string& name, std::function<Json()> source) {
    std::lock_guard lock(g_sources_mu);
    if (source)
        g_sources[name] = std::move(source);
    else
        g_sources.erase(name);
}

// The event type is ignored; the text comes only from the event data.
std::string extract_user_request_text(std::string_view, const Json& event_data) {
    return request_text_from_event(event_data);
}

Json time_context(double epoch_seconds) {
    static const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                        "Thursday", "Friday", "Saturday"};
    // The cast truncates fractional seconds; the date buffer of 16 fits a ten-character date plus
    // its terminator, and the clock buffer of 8 fits hours and minutes; tm_wday counts from
    // Sunday, matching kDays.
    std::time_t t = static_cast<std::time_t>(epoch_seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char date[16], clock_text[8];
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    std::strftime(clock_text, sizeof clock_text, "%H:%M", &tm);
    return Json{{"datetime", timestamp(epoch_seconds)},
                {"date", date},
                {"time", clock_text},
                {"weekday", kDays[tm.tm_wday % 7]},
                {"timezone", local_time_zone_name()}};
}

Json build_ai_context_bundle(std::string_view event_type, const Json& event_data) {
    const std::string request = extract_user_request_text(event_type, event_data);
    // Computed first because both memory searches and the brief use the query.
    const std::string query = memory_query(request, event_data);

    Json long_memory = load_json(data_dir() / "memory" / "long_memory.json");
    // Only an object is cut to its last 20 entries; other shapes are kept whole.
    if (long_memory.is_object()) long_memory = last_entries(long_memory, 20);
    const Json ui_memory = load_json(data_file("ui_memory.json"));
    const Json esp = Json{{"devices", from_source("esp_devices", Json::array())},
                          {"incoming", last_entries(from_source("esp_incoming", Json::array()), 10)}};
    const Json context = get_context_snapshot(18);

    Json workspace_hits = Json::object();
    Json long_term_hits = Json::object();
    try {
        workspace_hits = memory::search_workspace_bundle(memory::workspace_memory_dir(), query, 4);
    } catch (const std::exception&) {
        workspace_hits = Json{{"query", query}, {"results", Json::array()}, {"count", 0}};
    }
    try {
        long_term_hits = memory::build_memory_context(memory::long_term_memory_file(), query, 4);
    } catch (const std::exception&) {
        long_term_hits = Json{{"query", query}, {"count", 0}, {"results", Json::array()}};
    }
    const Json agent_state = tasks::get_agent_state_snapshot();

    BriefInputs inputs;
    inputs.event_type = std::string(event_type);
    inputs.event_data = event_data;
    inputs.workspace_hits = workspace_hits;
    inputs.long_term_hits = long_term_hits;
    inputs.agent_state = agent_state;
    // The brief receives the query, which for an empty request is the event JSON text rather than
    // the request.
    const Json brief = build_codex_brief(query, inputs);

    auto [provider, model] = providers::get_active_ai_runtime();
    Json bundle;
    bundle["provider_name"] = provider;
    bundle["model_name"] = model;
    // The *_json text fields are cut by safe_json_text to their limits (500 for memories, up to
    // 900 for the event and the brief); the raw fields set after them keep the uncut JSON.
    bundle["memory_json"] = safe_json_text(long_memory, 500);
    bundle["ui_memory_json"] = safe_json_text(ui_memory, 500);
    bundle["schedule_json"] = safe_json_text(schedule_context(), 700);
    bundle["esp_json"] = safe_json_text(esp, 700);
    bundle["event_json"] = safe_json_text(event_data, 900);
    bundle["context_json"] = safe_json_text(context, 600);
    bundle["workspace_memory_json"] = safe_json_text(workspace_hits, 600);
    bundle["long_term_memory_json"] = safe_json_text(long_term_hits, 600);
    bundle["agent_state_json"] = safe_json_text(agent_state, 700);
    bundle["codex_brief_json"] = safe_json_text(brief, 900);
    bundle["skill_spec"] = text_source("skill_spec");
    bundle["lib_interfaces"] = text_source("lib_interfaces");
    bundle["time_context_json"] = safe_json_text(time_context(dz::clock().epoch_seconds()), 500);
    bundle["context_memory"] = context;
    bundle["workspace_memory"] = workspace_hits;
    bundle["long_term_memory"] = long_term_hits;
    bundle["agent_state"] = agent_state;
    bundle["codex_brief"] = brief;
    return bundle;
}

} // namespace dz::agent
