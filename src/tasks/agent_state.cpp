// Read-only views over the runtime: the agent state snapshot, the dashboard state and the task summary.
#include "core/activity.hpp"
#include "core/clock.hpp"
#include "core/context_store.hpp"
#include "core/text.hpp"
#include "tasks/snapshot_internal.hpp"
#include "tasks/snapshot_registry.hpp"
#include "tasks/task_store.hpp"

#include <cmath>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>

namespace dz::tasks {

namespace {

// Returns 0 when the key is missing or is not an array, so counts from a malformed record never
// fail.
std::size_t list_size(const Json& obj, std::string_view key) {
    const Json* v = json_get(obj, key);
    return v && v->is_array() ? v->size() : 0;
}

// These helpers give an empty object or array when the value has the wrong kind, so callers can
// rely on the shape.
Json object_or_empty(const Json& obj, std::string_view key) {
    const Json* v = json_get(obj, key);
    return v && v->is_object() ? *v : Json::object();
}

Json list_or_empty(const Json& obj, std::string_view key) {
    const Json* v = json_get(obj, key);
    return v && v->is_array() ? *v : Json::array();
}

std::string trimmed(const Json& obj, std::string_view key) {
    return trim(json_str(obj, key));
}

// The action types of a final payload, as the reader the caller hands over gives them.
Json payload_types(const Json& payload, PayloadReader read_final_payload) {
    // Returns an empty list when there is no reader, when the reader throws a std::exception, or
    // when it returns something other than an array. Actions that are not objects or have no
    // "type" are skipped.
    Json types = Json::array();
    if (!read_final_payload) return types;
    Json actions;
    try {
        actions = read_final_payload(payload);
    } catch (const std::exception&) {
        return types;
    }
    if (!actions.is_array()) return types;
    for (const auto& action : actions)
        if (action.is_object() && action.contains("type")) types.push_back(action["type"]);
    return types;
}

Json time_section() {
    // The clock's epoch seconds are floored to whole seconds and converted to local time.
    double now = clock().epoch_seconds();
    std::time_t t = static_cast<std::time_t>(std::floor(now));
    std::tm tm{};
    localtime_r(&t, &tm);
    static const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                        "Thursday", "Friday", "Saturday"};
    // is_night is true from 18:00 through 05:59: hour 18 and hour 5 are true, hour 6 is false. The
    // % 7 keeps the weekday index inside the table.
    return Json{{"datetime", timestamp(now)},
                {"hour", tm.tm_hour},
                {"minute", tm.tm_min},
                {"weekday", kDays[tm.tm_wday % 7]},
                {"is_night", tm.tm_hour >= 18 || tm.tm_hour < 6}};
}

// Each runtime field comes in the order of runtime_field_defaults, from its provider or its
// default. The activity and the task's stop fields are added after them.
Json runtime_section(const Json& record) {
    Json runtime = Json::object();
    for (const auto& [field, fallback] : runtime_field_defaults())
        runtime[field] = runtime_field(field, fallback);
    runtime["activity"] = get_ai_activity();
    runtime["task_cancel_requested"] = json_bool(record, "cancel_requested");
    runtime["task_stop_reason"] = trimmed(record, "stop_reason");
    return runtime;
}

Json codex_section(const Json& record) {
    Json brief = object_or_empty(record, "codex_brief");
    std::size_t checks = list_size(record, "verification_checks");
    // The record's own list wins. The brief's list is counted only when the record has none, or an
    // empty one.
    if (checks == 0) checks = list_size(brief, "verification_checks");
    // The artifact list is capped at 6 items and the tool list at 8.
    return Json{{"mode", trimmed(brief, "mode")},
                {"requested_artifacts", json_first_items(list_or_empty(brief, "requested_artifacts"), 6)},
                {"tool_candidates", json_first_items(list_or_empty(brief, "tool_candidates"), 8)},
                {"verification_checks", checks}};
}

// Walks the last 24 context events from newest to oldest and stops at the first user event.
// last_event_type is the newest non-empty event type up to that point. last_user_text is that user
// event's text, cut to 180.
Json context_section() {
    Json events = get_context_snapshot(24);
    if (!events.is_array()) events = Json::array();
    std::string last_user;
    std::string last_type;
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (!it->is_object()) continue;
        if (last_type.empty()) last_type = trimmed(*it, "event_type");
        if (json_str(*it, "role") == "user") {
            last_user = short_text(std::string_view(trimmed(*it, "text")), 180);
            break;
        }
    }
    return Json{{"count", events.size()}, {"last_user_text", last_user}, {"last_event_type", last_type}};
}

Json task_section(const Json& record) {
    Json brief = object_or_empty(record, "codex_brief");
    std::string request = trimmed(record, "original_request");
    return Json{{"id", trimmed(record, "id")},
                {"status", trimmed(record, "status")},
                {"stage", trimmed(record, "stage")},
                {"original_request", request.empty() ? request : short_text(std::string_view(request), 1200)},
                {"codex_mode", trimmed(brief, "mode")},
                {"plan_steps", list_size(record, "plan")},
                {"created_skills", list_size(record, "created_skills")},
                {"repair_attempts", list_size(record, "repairs")},
                {"logic_overview", list_or_empty(record, "logic_overview")},
                {"trace_count", list_size(record, "trace")},
                {"current_step", trimmed(record, "current_step")},
                {"cancel_requested", json_bool(record, "cancel_requested")},
                {"stop_reason", trimmed(record, "stop_reason")}};
}

} // namespace

namespace {

// Adds the snapshot's sections to `snap` in their order, each made when its turn comes, while `more`
// (called after each) says so.
template <class More> void add_snapshot_sections(Json& snap, const Json& record, More&& more) {
    // The array order is the key order of the snapshot. The lambdas capture record by reference,
    // so they are valid only during this call.
    const std::pair<const char*, std::function<Json()>> sections[] = {
        {"time", time_section},
        {"runtime", [&] { return runtime_section(record); }},
        {"codex", [&] { return codex_section(record); }},
        {"schedule", [] { return snapshot_section("schedule"); }},
        {"esp_inbox", [] { return snapshot_section("esp_inbox"); }},
        {"workspace_memory", [] { return snapshot_section("workspace_memory"); }},
        {"long_term_memory", [] { return snapshot_section("long_term_memory"); }},
        {"context", context_section},
        {"libs", [] { return snapshot_section("libs"); }},
        {"task", [&] { return task_section(record); }},
        {"self_improvement", [] { return snapshot_section("self_improvement"); }},
    };
    // Each section is stored before `more` is asked, so the section that crossed the limit is
    // already in snap when the loop stops.
    for (const auto& [name, make] : sections) {
        snap[name] = make();
        if (!more(snap)) return;
    }
}

} // namespace

Json get_agent_state_snapshot() {
    const TaskStoreView store = view_agent_task_store();
    Json snap = Json::object();
    // The predicate always returns true, so every section is made.
    add_snapshot_sections(snap, store.current(), [](const Json&) { return true; });
    return snap;
}

std::string get_agent_state_snapshot_text(std::size_t limit) {
    const TaskStoreView store = view_agent_task_store();
    Json snap = Json::object();
    std::string cut;
    try {
        add_snapshot_sections(snap, store.current(), [&](const Json& part) {
            // The text of the sections so far, without the closing brace, begins the whole snapshot's text:
            // once it is longer than the limit, the later sections cannot change the shortened text.
            std::string text = compact_json(part);
            // Drops the closing brace that compact_json puts at the end of the object.
            text.pop_back();
            if (cp_len(text) <= limit) return true;
            // Example: with limit 100, if the text reaches 150 after "codex", it is cut here and
            // the later sections are never made.
            cut = short_text(std::string_view(text), limit);
            return false;
        });
    } catch (const std::exception&) {
        // If a section throws, the whole snapshot is made again without a limit check, and only
        // then cut.
        return safe_json_text(get_agent_state_snapshot(), limit);
    }
    // An empty cut means every section fit within the limit, so the full snapshot is cut the usual
    // way.
    return cut.empty() ? safe_json_text(snap, limit) : cut;
}

Json summarize_agent_task(const Json& record, PayloadReader read_final_payload) {
    if (!record.is_object()) return Json::object();
    // 22 is the member count: 9 trimmed texts, the 4 list or object fields before the loop, 4
    // lists in the loop, 3 control fields and 2 payload fields.
    Json ordered = json_object_with_room(22); // its members, some of them the record's long lists
    for (const char* key : {"id", "created_at", "updated_at", "status", "stage", "source", "event_type",
                            "original_request", "plan_text"})
        ordered[key] = trimmed(record, key);
    // Wrong kinds read as empty, so the dashboard can rely on the shapes.
    ordered["plan"] = list_or_empty(record, "plan");
    ordered["codex_brief"] = object_or_empty(record, "codex_brief");
    ordered["verification_checks"] = list_or_empty(record, "verification_checks");
    ordered["reflection"] = object_or_empty(record, "reflection");
    for (const char* key : {"created_skills", "repairs", "logic_overview", "trace"})
        ordered[key] = list_or_empty(record, key);
    ordered["current_step"] = trimmed(record, "current_step");
    ordered["cancel_requested"] = json_bool(record, "cancel_requested");
    ordered["stop_reason"] = trimmed(record, "stop_reason");
    // A record without final_payload gets previews and types of an empty object.
    Json payload = record.contains("final_payload") ? record["final_payload"] : Json::object();
    ordered["final_payload_types"] = payload_types(payload, read_final_payload);
    // The preview is capped at 1600.
    ordered["final_payload_preview"] = safe_json_text(payload, 1600);
    return ordered;
}

namespace {

// The summaries of the finished tasks the dashboard showed last. A finished record does not change (one
// finished again is replaced whole), and each request adds one to the history, so the others' summaries
// are found here by an equal record, which is cheaper to compare than to summarise.
class FinishedSummaries {
  public:
    // The lookup runs under the lock, but the summary is made outside it. Two threads may then
    // summarise the same record and both keep it.
    Json summary(const Json& record, PayloadReader read_final_payload) {
        {
            std::lock_guard lock(mu_);
            for (const Kept& k : kept_)
                if (k.reader == read_final_payload && same_json_text(k.record, record)) return k.summary;
        }
        Json made = summarize_agent_task(record, read_final_payload);
        std::lock_guard lock(mu_);
        // When 8 are kept, the oldest is dropped before the new one is added.
        if (kept_.size() >= kKept) kept_.pop_front();
        kept_.push_back(Kept{record, read_final_payload, made});
        return made;
    }

  private:
    static constexpr std::size_t kKept = 8; // the 6 shown, and room for a record finished twice
    struct Kept {
        Json record;
        PayloadReader reader;
        Json summary;
    };
    std::mutex mu_;
    std::deque<Kept> kept_;
};

} // namespace

Json get_agent_dashboard_state(PayloadReader read_final_payload) {
    // The cache is static, so it lasts across calls and is shared by every caller.
    static FinishedSummaries finished_summaries;
    const TaskStoreView store = view_agent_task_store();
    const Json& record = store.current();
    Json history = Json::array();
    const Json& finished = store.history();
    // Only the last six finished records are summarised: with 20 in history, indices 14 to 19;
    // with 4, indices 0 to 3.
    for (std::size_t i = finished.size() > 6 ? finished.size() - 6 : 0; i < finished.size(); ++i)
        history.push_back(finished_summaries.summary(finished[i], read_final_payload));
    Json state = json_object_with_room(5); // holds the summaries, which would be copied at each growth
    // The current record is summarised every time and is never cached, since it is still changing.
    state["current"] = summarize_agent_task(record, read_final_payload);
    state["history"] = std::move(history);
    state["runtime_activity"] = get_ai_activity();
    state["task_control"] = Json{{"cancel_requested", json_bool(record, "cancel_requested")},
                                 {"current_step", trimmed(record, "current_step")},
                                 {"stop_reason", trimmed(record, "stop_reason")},
                                 {"trace_count", list_size(record, "trace")}};
    state["self_improvement"] = dashboard_section("self_improvement");
    return state;
}

} // namespace dz::tasks
