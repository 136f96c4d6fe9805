#pragma once
// The agent task store (agent_task_state.json), the trace, repairs, history and the stop control.
#include "core/json.hpp"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dz::tasks {

inline constexpr std::size_t AGENT_TRACE_LIMIT = 80;
inline constexpr std::size_t AGENT_REPAIR_LIMIT = 10;
inline constexpr std::size_t AGENT_HISTORY_LIMIT = 20;

// Raised inside a running task whose stop was requested. The only exception that crosses layers.
class TaskCancelledError : public std::runtime_error {
  public:
    explicit TaskCancelledError(const std::string& message) : std::runtime_error(message) {}
};

// agent_task_state.json in the data directory.
std::filesystem::path agent_task_state_file();

// Every load-change-save of the store holds this lock from load to save: a process-wide recursive mutex
// plus an advisory file lock beside the store file, so another dozude process loses no update either.
// Lock order: the store lock is taken before the stop control's lock (stop_control.cpp), never inside it.
class TaskStoreLock {
  public:
    TaskStoreLock();
    ~TaskStoreLock();
    TaskStoreLock(const TaskStoreLock&) = delete;
    TaskStoreLock& operator=(const TaskStoreLock&) = delete;

  private:
    struct Impl;
    Impl* impl_;
};

// One trace entry. Empty stage and status take the record's own; an entry whose task_id names another task
// than the current one is dropped.
struct TraceEntry {
    std::string kind;
    std::string summary;
    std::string detail;
    std::string stage;
    std::string status;
    std::string task_id;
};

Json load_agent_task_store();
// The same with only the last `history_count` finished records, for views that show no more: the history
// is most of the store.
Json load_agent_task_store(std::size_t history_count);
void save_agent_task_store(const Json& store);
// The store as it is now, read without copying it: the current record (with this thread's held changes)
// and the finished records. It never changes; the current record is valid until this thread next changes
// the store.
class TaskStoreView {
  public:
    const Json& current() const { return *current_; }
    const Json& history() const { return store->at("history"); }

  private:
    friend TaskStoreView view_agent_task_store();
    std::shared_ptr<const Json> store;
    const Json* current_ = nullptr;
};
TaskStoreView view_agent_task_store();
// `first_traces` and `traces` are written in the same load-change-save as the record (entries the request
// adds at once, so the store file is replaced once, not twice).
Json start_agent_task(std::string_view original_request, std::string_view source, std::string_view event_type,
                      const std::vector<TraceEntry>& first_traces = {});
// Shallow merge of the named fields, after adding `traces`.
Json update_agent_task(const Json& changes, const std::vector<TraceEntry>& traces = {});
Json append_agent_repair(const Json& repair);
void finish_agent_task(std::string_view status = "done", const Json& final_payload = Json::object());

Json append_agent_trace(const TraceEntry& entry);
// Several entries in one load-change-save (each checked against the current task as above).
Json append_agent_traces(const std::vector<TraceEntry>& entries);
inline Json append_agent_trace(std::string kind, std::string summary, std::string detail = "",
                               std::string stage = "", std::string status = "", std::string task_id = "") {
    return append_agent_trace(TraceEntry{std::move(kind), std::move(summary), std::move(detail),
                                         std::move(stage), std::move(status), std::move(task_id)});
}

std::string current_task_id(); // trimmed id of the current record, empty when none

// Stop control.
std::pair<bool, std::string> request_current_task_stop(std::string_view reason = "user_stop");
bool clear_current_task_stop(std::string_view task_id = "");
bool is_task_stop_requested(std::string_view task_id = "");
void raise_if_task_stopped(std::string_view task_id = "", std::string_view stage = "");
Json task_control_snapshot();

// How a final payload is read into its actions: the dispatcher's reading (actions::extract_actions_payload),
// which the callers above this module hand to the views that show a task's action types.
using PayloadReader = Json (*)(const Json& payload);

// Views.

Json get_agent_state_snapshot();
// safe_json_text of the snapshot, shortened to `limit`: sections past the cut are not made.
std::string get_agent_state_snapshot_text(std::size_t limit);
Json get_agent_dashboard_state(PayloadReader read_final_payload);
Json summarize_agent_task(const Json& record, PayloadReader read_final_payload);

} // namespace dz::tasks
