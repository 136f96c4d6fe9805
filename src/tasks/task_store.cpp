// The agent task store: agent_task_state.json with the current record and the last finished ones.
#include "tasks/task_store.hpp"

#include "core/clock.hpp"
#include "core/json_store.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "tasks/stop_control_internal.hpp"

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

namespace dz::tasks {

namespace {

Json empty_store() {
    return Json{{"current", Json::object()}, {"history", Json::array()}};
}

Json last_n(const Json& list, std::size_t n) {
    if (!list.is_array()) return Json::array();
    if (list.size() <= n) return list;
    Json out = Json::array();
    for (std::size_t i = list.size() - n; i < list.size(); ++i)
        out.push_back(list[i]);
    return out;
}

// Store shape: exactly "current" (object) and "history" (array, last 20).
Json normalized_store(const Json& raw) {
    Json store = empty_store();
    if (!raw.is_object()) return store;
    if (auto it = raw.find("current"); it != raw.end() && it->is_object()) store["current"] = *it;
    if (auto it = raw.find("history"); it != raw.end() && it->is_array())
        store["history"] = last_n(*it, AGENT_HISTORY_LIMIT);
    return store;
}

bool has_record(const Json& store) {
    return store["current"].is_object() && !store["current"].empty();
}

std::int64_t id_millis(const Json& record) {
    std::string id = trim(json_str(record, "id"));
    if (id.rfind("task_", 0) != 0) return 0;
    try {
        return std::stoll(id.substr(5));
    } catch (...) {
        return 0;
    }
}

// Ids carry milliseconds since the epoch; two tasks started within one millisecond (in this process or
// next to another one sharing the store) still get distinct, increasing ids.
std::atomic<std::int64_t> g_last_id_ms{0};

std::string next_task_id(const Json& store) {
    std::int64_t ms = epoch_millis();
    std::int64_t floor = std::max(g_last_id_ms.load(), id_millis(store["current"]));
    for (const auto& h : store["history"])
        floor = std::max(floor, id_millis(h));
    if (ms <= floor) ms = floor + 1;
    g_last_id_ms.store(ms);
    return "task_" + std::to_string(ms);
}

Json new_record(std::string_view request, std::string_view source, std::string_view event_type,
                const Json& store) {
    std::string now = timestamp();
    return Json{{"id", next_task_id(store)},
                {"created_at", now},
                {"updated_at", now},
                {"status", "running"},
                {"stage", "planning"},
                {"source", trim(source)},
                {"event_type", trim(event_type)},
                {"original_request", trim(request)},
                {"plan", Json::array()},
                {"plan_text", ""},
                {"codex_brief", Json::object()},
                {"verification_checks", Json::array()},
                {"reflection", Json::object()},
                {"created_skills", Json::array()},
                {"repairs", Json::array()},
                {"final_payload", Json::object()},
                {"logic_overview", Json::array()},
                {"trace", Json::array()},
                {"current_step", ""},
                {"cancel_requested", false},
                {"stop_reason", ""}};
}

// Start under a held store lock: the new record replaces `current` and the stop control follows it.
Json start_locked(std::string_view request, std::string_view source, std::string_view event_type) {
    Json store = load_agent_task_store();
    Json record = new_record(request, source, event_type, store);
    store["current"] = record;
    save_agent_task_store(store);
    reset_control_for_task(json_str(record, "id"));
    return record;
}

} // namespace

std::filesystem::path agent_task_state_file() {
    return data_file("agent_task_state.json");
}

struct TaskStoreLock::Impl {
    FileLock lock{agent_task_state_file()};
};

TaskStoreLock::TaskStoreLock() : impl_(new Impl) {}
TaskStoreLock::~TaskStoreLock() {
    delete impl_;
}

namespace {

// The parsed store of the last load or save, reused while the file holds the same bytes: one request
// appends a dozen trace entries, and parsing the whole history for each of them was most of a request's
// own cost. Reading and comparing the bytes is cheap next to parsing them.
struct StoreCache {
    std::mutex mu;
    std::filesystem::path path;
    std::optional<std::string> bytes;
    Json store;
};

StoreCache& store_cache() {
    static StoreCache cache;
    return cache;
}

std::optional<std::string> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

void remember_store(const std::filesystem::path& path, std::optional<std::string> bytes, const Json& store) {
    StoreCache& c = store_cache();
    std::lock_guard lock(c.mu);
    c.store = bytes ? store : Json();
    c.path = path;
    c.bytes = std::move(bytes);
}

} // namespace

Json load_agent_task_store() {
    const std::filesystem::path path = agent_task_state_file();
    std::optional<std::string> before = file_bytes(path);
    if (before) {
        StoreCache& c = store_cache();
        std::lock_guard lock(c.mu);
        if (c.bytes && c.path == path && *c.bytes == *before) return c.store;
    }
    Json store = normalized_store(load_json(path));
    if (before && file_bytes(path) == before) remember_store(path, std::move(before), store);
    return store;
}

void save_agent_task_store(const Json& store) {
    TaskStoreLock lock;
    const std::filesystem::path path = agent_task_state_file();
    Json normalized = normalized_store(store);
    if (save_json(path, normalized))
        remember_store(path, file_bytes(path), normalized);
    else
        remember_store(path, std::nullopt, Json());
}

std::string current_task_id() {
    Json store = load_agent_task_store();
    return trim(json_str(store["current"], "id"));
}

Json start_agent_task(std::string_view original_request, std::string_view source,
                      std::string_view event_type) {
    TaskStoreLock lock;
    return start_locked(original_request, source, event_type);
}

Json update_agent_task(const Json& changes) {
    TaskStoreLock lock;
    Json store = load_agent_task_store();
    if (!has_record(store)) {
        start_locked("", "", "");
        store = load_agent_task_store();
    }
    Json record = store["current"];
    if (changes.is_object())
        for (const auto& [key, value] : changes.items())
            record[key] = value;
    if (record.contains("trace") && record["trace"].is_array())
        record["trace"] = last_n(record["trace"], AGENT_TRACE_LIMIT);
    record["updated_at"] = timestamp();
    mirror_control_into_record(record);
    store["current"] = record;
    save_agent_task_store(store);
    return record;
}

Json append_agent_repair(const Json& repair) {
    TaskStoreLock lock;
    Json store = load_agent_task_store();
    if (!has_record(store)) {
        start_locked("", "", "");
        store = load_agent_task_store();
    }
    Json record = store["current"];
    Json repairs =
        record.contains("repairs") && record["repairs"].is_array() ? record["repairs"] : Json::array();
    repairs.push_back(repair);
    record["repairs"] = last_n(repairs, AGENT_REPAIR_LIMIT);
    record["updated_at"] = timestamp();
    store["current"] = record;
    save_agent_task_store(store);
    return record;
}

void finish_agent_task(std::string_view status, const Json& final_payload) {
    TaskStoreLock lock;
    Json store = load_agent_task_store();
    if (!has_record(store)) return;
    std::string st = trim(status);
    if (st.empty()) st = "done";
    Json record = store["current"];
    record["status"] = st;
    record["stage"] = st == "done" ? "completed" : st == "stopped" ? "stopped" : "error";
    record["updated_at"] = timestamp();
    record["final_payload"] = final_payload.is_object() ? final_payload : Json::object();
    if (st == "done") {
        record["cancel_requested"] = false;
        record["stop_reason"] = "";
    }
    // A task finished twice (planner done, then the request's end) keeps one history entry: its last state.
    Json& history = store["history"];
    const std::string id = trim(json_str(record, "id"));
    bool replaced = false;
    if (!id.empty())
        for (auto& h : history)
            if (h.is_object() && trim(json_str(h, "id")) == id) {
                h = record;
                replaced = true;
            }
    if (!replaced) history.push_back(record);
    store["history"] = last_n(history, AGENT_HISTORY_LIMIT);
    store["current"] = record;
    save_agent_task_store(store);
    settle_control_after_finish(record, st == "done");
}

Json append_agent_trace(const TraceEntry& entry) {
    TaskStoreLock lock;
    Json store = load_agent_task_store();
    if (!has_record(store)) return Json::object();
    Json record = store["current"];
    std::string wanted = trim(entry.task_id);
    if (!wanted.empty() && wanted != trim(json_str(record, "id"))) return record;
    std::string kind = trim(entry.kind);
    std::string stage = trim(entry.stage);
    std::string status = trim(entry.status);
    std::string now = timestamp();
    Json item{{"time", now},
              {"kind", kind.empty() ? "trace" : kind},
              {"summary", trim(entry.summary)},
              {"detail", trim(entry.detail)},
              {"stage", stage.empty() ? json_str(record, "stage") : stage},
              {"status", status.empty() ? json_str(record, "status") : status}};
    Json trace = record.contains("trace") && record["trace"].is_array() ? record["trace"] : Json::array();
    trace.push_back(std::move(item));
    record["trace"] = last_n(trace, AGENT_TRACE_LIMIT);
    record["updated_at"] = now;
    store["current"] = record;
    save_agent_task_store(store);
    return record;
}

} // namespace dz::tasks
