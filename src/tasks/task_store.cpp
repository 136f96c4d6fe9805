// The agent task store: agent_task_state.json with the current record and the last finished ones.
#include "tasks/task_store.hpp"

#include "core/clock.hpp"
#include "core/deferred_writes.hpp"
#include "core/file_identity.hpp"
#include "core/json_store.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "tasks/stop_control_internal.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace dz::tasks {

namespace {

// For a load-change-save under the store lock: the cached store is moved out rather than copied (readers
// meanwhile parse the file themselves); the save puts the changed store back. `history_texts` has one entry
// per history record: its text when the record is unchanged since the file was read, else empty. A change
// to the history keeps them in step (clears the text of a changed record, adds an empty one for a new one).
struct TakenStore {
    Json store;
    std::vector<std::string> history_texts;
    bool from_cache = false;
    bool held = false; // this thread's held changes are in it, so it must be written
};

void save_normalized_store(TakenStore taken);
TakenStore take_store_for_change();
// `with_held`: this thread's held changes included (deferred_writes.hpp).
Json read_store(std::string* id_only, std::size_t history_count = AGENT_HISTORY_LIMIT, bool with_held = true);

Json empty_store() {
    return Json{{"current", Json::object()}, {"history", Json::array()}};
}

// Store shape: exactly "current" (object) and "history" (array, last 20).
Json normalized_store(const Json& raw) {
    Json store = empty_store();
    if (!raw.is_object()) return store;
    if (auto it = raw.find("current"); it != raw.end() && it->is_object()) store["current"] = *it;
    if (auto it = raw.find("history"); it != raw.end() && it->is_array())
        store["history"] = json_last_items(*it, AGENT_HISTORY_LIMIT);
    return store;
}

// Drops the oldest entries in place.
void keep_last(Json& list, std::size_t n) {
    if (list.is_array() && list.size() > n)
        list.erase(list.begin(), list.begin() + static_cast<long>(list.size() - n));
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

// Adds trace entries to `record` (each checked against its id), keeping the last AGENT_TRACE_LIMIT; false
// when none belonged to it.
bool add_traces(Json& record, const std::vector<TraceEntry>& entries, const std::string& now) {
    const std::string id = trim(json_str(record, "id"));
    if (!record.contains("trace") || !record["trace"].is_array()) record["trace"] = Json::array();
    Json& trace = record["trace"];
    bool added = false;
    for (const auto& entry : entries) {
        // Late entries of an older task never land in a newer one.
        std::string wanted = trim(entry.task_id);
        if (!wanted.empty() && wanted != id) continue;
        std::string kind = trim(entry.kind);
        std::string stage = trim(entry.stage);
        std::string status = trim(entry.status);
        trace.push_back(Json{{"time", now},
                             {"kind", kind.empty() ? "trace" : kind},
                             {"summary", trim(entry.summary)},
                             {"detail", trim(entry.detail)},
                             {"stage", stage.empty() ? json_str(record, "stage") : stage},
                             {"status", status.empty() ? json_str(record, "status") : status}});
        added = true;
    }
    keep_last(trace, AGENT_TRACE_LIMIT);
    return added;
}

// The changes of `update_agent_task` without its load and save: traces added first, then the fields
// merged, the trace kept short, the time set and the live stop control copied in.
void apply_update(Json& record, const Json& changes, const std::vector<TraceEntry>& traces,
                  const std::string& now) {
    if (!traces.empty()) add_traces(record, traces, now);
    if (changes.is_object())
        for (const auto& [key, value] : changes.items())
            record[key] = value;
    if (record.contains("trace") && record["trace"].is_array())
        record["trace"] = json_last_items(record["trace"], AGENT_TRACE_LIMIT);
    record["updated_at"] = now;
    mirror_control_into_record(record);
}

// Changes of the current record this thread holds back while it defers its writes (deferred_writes.hpp):
// replayed, in order, on the store as it is when they are written, so that changes other threads or
// processes made meanwhile are kept. `current` is the current record with them applied, for this thread's
// reads (which take the finished records from the file: held changes never touch them).
struct HeldChange {
    bool update = false; // else traces only
    Json changes;
    std::vector<TraceEntry> traces;
    std::string now;
};
struct HeldChanges {
    std::vector<HeldChange> changes;
    Json current;
    bool has_view = false;
};
thread_local HeldChanges t_held;

// Applies one held change to a current record.
void replay_on_record(Json& record, const HeldChange& c) {
    if (c.update) {
        apply_update(record, c.changes, c.traces, c.now);
    } else if (add_traces(record, c.traces, c.now)) {
        record["updated_at"] = c.now;
    }
}

// The same on a store's current record (a store without one takes none).
void replay(Json& store, const HeldChange& c) {
    if (has_record(store)) replay_on_record(store["current"], c);
}

// Puts the held changes into a store taken for a change (under the store lock) and forgets them.
void replay_held(Json& store) {
    for (const auto& c : t_held.changes)
        replay(store, c);
    t_held = HeldChanges{};
}

void write_held_changes();

// The record a held change applies to, read once per stage (without copying the finished records).
Json& held_current() {
    if (!t_held.has_view) {
        t_held.current = std::move(read_store(nullptr, 0, false)["current"]);
        t_held.has_view = true;
    }
    return t_held.current;
}

// Holds a change back when this thread defers and there is a record to change; false otherwise.
bool hold(HeldChange change) {
    if (!state_writes_deferred()) return false;
    Json& current = held_current();
    if (!current.is_object() || current.empty()) return false;
    replay_on_record(current, change);
    t_held.changes.push_back(std::move(change));
    register_deferred_state_writer(write_held_changes);
    return true;
}

// Start under a held store lock: the new record replaces `current` and the stop control follows it.
Json start_locked(std::string_view request, std::string_view source, std::string_view event_type,
                  const std::vector<TraceEntry>& first_traces = {}) {
    TakenStore taken = take_store_for_change();
    Json record = new_record(request, source, event_type, taken.store);
    if (!first_traces.empty()) add_traces(record, first_traces, json_str(record, "created_at"));
    taken.store["current"] = record;
    save_normalized_store(std::move(taken));
    reset_control_for_task(json_str(record, "id"));
    return record;
}

// The last store read or written, with the exact bytes it came from and the text of each history record as
// it stands in those bytes. A read parses the file only when the bytes changed (executors read the store
// several times per action), and reads nothing when the file's settled identity is the one seen with the
// bytes (`SeenFile`); a save writes only the changed parts anew: the history (the last finished records
// with their traces) is most of the file and rarely changes.
struct StoreCache {
    std::mutex mu;
    std::string path;
    std::string bytes;
    SeenFile seen; // the file when `bytes` were read or written
    // Shared with views (TaskStoreView) that read it after the lock is let go; a change takes it over
    // only when nobody else holds it, and never changes a store that is shared.
    std::shared_ptr<Json> store;
    std::vector<std::string> history_texts; // empty strings: not known
    std::string current_id;
    bool valid = false;
};

StoreCache& store_cache() {
    static StoreCache cache;
    return cache;
}

void remember(const std::string& path, std::string bytes, const SeenFile& seen, Json store,
              std::vector<std::string> history_texts) {
    auto& c = store_cache();
    std::lock_guard lock(c.mu);
    c.path = path;
    c.bytes = std::move(bytes);
    c.seen = seen;
    c.current_id = trim(json_str(store["current"], "id"));
    c.store = std::make_shared<Json>(std::move(store));
    c.history_texts = std::move(history_texts);
    c.valid = true;
}

// Answers from the cache when the file is known unchanged by its identity (`seen`, taken now): no bytes are
// read then. Otherwise `bytes` are read and compared with those the store was parsed from; they are left
// read for the caller when they differ.
template <class F>
bool from_cache(const std::filesystem::path& path, const SeenFile& seen, std::string& bytes, bool& read,
                F&& use) {
    auto& c = store_cache();
    {
        std::lock_guard lock(c.mu);
        if (c.valid && c.path == path.string() && c.seen.unchanged_at(seen)) {
            use(c);
            return true;
        }
    }
    read = read_file_bytes(path, bytes);
    if (!read) return false;
    std::lock_guard lock(c.mu);
    if (!c.valid || c.path != path.string() || c.bytes != bytes) return false;
    c.seen = seen;
    use(c);
    return true;
}

TakenStore take_store_for_change() {
    TakenStore taken;
    auto path = agent_task_state_file();
    std::string bytes;
    bool read = false;
    from_cache(path, SeenFile::of(path), bytes, read, [&](StoreCache& c) {
        c.valid = false;
        taken.store = c.store.use_count() == 1 ? std::move(*c.store) : Json(*c.store);
        c.store.reset();
        taken.history_texts = std::move(c.history_texts);
        taken.from_cache = true;
    });
    if (!taken.from_cache) taken.store = read_store(nullptr, AGENT_HISTORY_LIMIT, false);
    // Whatever this thread held back goes into this write.
    if (!t_held.changes.empty()) {
        replay_held(taken.store);
        taken.held = true;
    }
    if (taken.history_texts.size() != taken.store["history"].size())
        taken.history_texts.assign(taken.store["history"].size(), std::string());
    return taken;
}

// Returns a store taken for a change that was not made (still under the store lock, so the file is
// unchanged).
void put_back(TakenStore taken) {
    if (taken.held) {
        save_normalized_store(std::move(taken));
        return;
    }
    if (!taken.from_cache) return; // a store parsed from the file is cached already
    auto& c = store_cache();
    std::lock_guard lock(c.mu);
    c.store = std::make_shared<Json>(std::move(taken.store));
    c.history_texts = std::move(taken.history_texts);
    c.valid = true;
}

// The store, or only the current record's id, or the store with only its last `history_count` records.
Json read_store(std::string* id_only, std::size_t history_count, bool with_held) {
    if (with_held && t_held.has_view && !t_held.changes.empty()) {
        if (id_only) {
            // The caller wants the id only: the store (the last records with their traces) is not copied.
            *id_only = trim(json_str(t_held.current, "id"));
            return Json::object();
        }
        Json store = read_store(nullptr, history_count, false);
        store["current"] = t_held.current;
        return store;
    }
    auto path = agent_task_state_file();
    std::string key = path.string();
    const SeenFile seen = SeenFile::of(path); // before the read: a write after it shows as a new identity
    std::string bytes;
    bool read = false;
    std::shared_ptr<const Json> hit;
    bool cached = from_cache(path, seen, bytes, read, [&](const StoreCache& c) {
        if (id_only)
            *id_only = c.current_id;
        else
            hit = c.store;
    });
    // Copied after the cache's lock is let go.
    if (cached && id_only) return Json();
    if (cached && history_count >= hit->at("history").size()) return *hit;
    if (cached)
        return Json{{"current", hit->at("current")},
                    {"history", json_last_items(hit->at("history"), history_count)}};
    if (read) {
        std::string_view text = bytes;
        if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        // Sound text is parsed here; blank, damaged or unreadable files go through the JSON store's recovery.
        if (!trim(text).empty())
            if (auto parsed = parse_json(text)) {
                Json store = normalized_store(*parsed);
                remember(key, std::move(bytes), seen, store, {});
                if (id_only) *id_only = trim(json_str(store["current"], "id"));
                keep_last(store["history"], history_count);
                return store;
            }
    }
    Json store = normalized_store(load_json(path));
    if (id_only) *id_only = trim(json_str(store["current"], "id"));
    keep_last(store["history"], history_count);
    return store;
}

// Writes a store that already has its exact shape (as every store read here has).
void save_normalized_store(TakenStore taken) {
    TaskStoreLock lock;
    auto path = agent_task_state_file();
    Json& history = taken.store["history"];
    auto& texts = taken.history_texts;
    if (texts.size() != history.size()) texts.assign(history.size(), std::string());
    if (history.size() > AGENT_HISTORY_LIMIT) {
        auto drop = static_cast<long>(history.size() - AGENT_HISTORY_LIMIT);
        history.erase(history.begin(), history.begin() + drop);
        texts.erase(texts.begin(), texts.begin() + drop);
    }
    // "current" is written anew, "history" reused (moved in: a list initialiser would copy the texts).
    MemberElementTexts member_texts(2);
    member_texts[1] = std::move(texts);
    std::string text = pretty_json_reusing(taken.store, member_texts);
    // Requests and their traces are the user's own: the file is owner-only.
    if (!save_json_text(path, text, SaveOptions{.secret = true})) return;
    // Still under the store lock, so the file holds exactly this text.
    remember(path.string(), std::move(text), SeenFile::of(path), std::move(taken.store),
             std::move(member_texts[1]));
}

// The store for a change of the current record; a record is started first when there is none. The caller
// holds the store lock.
TakenStore take_store_with_record() {
    TakenStore taken = take_store_for_change();
    if (has_record(taken.store)) return taken;
    put_back(std::move(taken));
    start_locked("", "", "");
    return take_store_for_change();
}

void write_held_changes() {
    if (t_held.changes.empty()) {
        t_held = HeldChanges{};
        return;
    }
    TaskStoreLock lock;
    save_normalized_store(take_store_for_change()); // takes the held changes in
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

Json load_agent_task_store() {
    return read_store(nullptr);
}

Json load_agent_task_store(std::size_t history_count) {
    return read_store(nullptr, history_count);
}

TaskStoreView view_agent_task_store() {
    auto path = agent_task_state_file();
    const SeenFile seen = SeenFile::of(path);
    std::string bytes;
    bool read = false;
    TaskStoreView view;
    from_cache(path, seen, bytes, read, [&](const StoreCache& c) { view.store = c.store; });
    if (!view.store)
        view.store = std::make_shared<const Json>(read_store(nullptr, AGENT_HISTORY_LIMIT, false));
    view.current_ = t_held.has_view && !t_held.changes.empty() ? &t_held.current : &view.store->at("current");
    return view;
}

void save_agent_task_store(const Json& store) {
    save_normalized_store(TakenStore{normalized_store(store), {}, false});
}

std::string current_task_id() {
    std::string id;
    read_store(&id);
    return id;
}

Json start_agent_task(std::string_view original_request, std::string_view source, std::string_view event_type,
                      const std::vector<TraceEntry>& first_traces) {
    TaskStoreLock lock;
    return start_locked(original_request, source, event_type, first_traces);
}

Json update_agent_task(const Json& changes, const std::vector<TraceEntry>& traces) {
    const std::string now = timestamp();
    if (hold(HeldChange{true, changes, traces, now})) return t_held.current;
    TaskStoreLock lock;
    TakenStore taken = take_store_with_record();
    Json& store = taken.store;
    Json record = store["current"];
    apply_update(record, changes, traces, now);
    store["current"] = record;
    save_normalized_store(std::move(taken));
    return record;
}

Json append_agent_repair(const Json& repair) {
    TaskStoreLock lock;
    TakenStore taken = take_store_with_record();
    Json& store = taken.store;
    Json record = store["current"];
    Json repairs =
        record.contains("repairs") && record["repairs"].is_array() ? record["repairs"] : Json::array();
    repairs.push_back(repair);
    record["repairs"] = json_last_items(repairs, AGENT_REPAIR_LIMIT);
    record["updated_at"] = timestamp();
    store["current"] = record;
    save_normalized_store(std::move(taken));
    return record;
}

void finish_agent_task(std::string_view status, const Json& final_payload) {
    TaskStoreLock lock;
    TakenStore taken = take_store_for_change();
    Json& store = taken.store;
    if (!has_record(store)) {
        put_back(std::move(taken));
        return;
    }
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
        for (std::size_t i = 0; i < history.size(); ++i)
            if (history[i].is_object() && trim(json_str(history[i], "id")) == id) {
                history[i] = record;
                taken.history_texts[i].clear();
                replaced = true;
            }
    if (!replaced) {
        history.push_back(record);
        taken.history_texts.emplace_back();
    }
    store["current"] = record;
    save_normalized_store(std::move(taken)); // keeps the last AGENT_HISTORY_LIMIT
    settle_control_after_finish(record, st == "done");
}

Json append_agent_trace(const TraceEntry& entry) {
    return append_agent_traces({entry});
}

Json append_agent_traces(const std::vector<TraceEntry>& entries) {
    if (hold(HeldChange{false, Json(), entries, timestamp()})) return t_held.current;
    TaskStoreLock lock;
    TakenStore taken = take_store_for_change();
    Json& store = taken.store;
    if (!has_record(store)) {
        put_back(std::move(taken));
        return Json::object();
    }
    Json& record = store["current"];
    const std::string now = timestamp();
    if (!add_traces(record, entries, now)) {
        Json unchanged = record;
        put_back(std::move(taken));
        return unchanged;
    }
    record["updated_at"] = now;
    Json answer = record;
    save_normalized_store(std::move(taken));
    return answer;
}

} // namespace dz::tasks
