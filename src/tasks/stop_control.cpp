// The stop control (g_control under g_cancel_lock): in memory, polled between actions.
#include "core/activity.hpp"
#include "core/clock.hpp"
#include "core/deferred_writes.hpp"
#include "core/text.hpp"
#include "tasks/stop_control_internal.hpp"
#include "tasks/task_store.hpp"

#include <mutex>

namespace dz::tasks {

namespace {

// One control shared by all threads. An empty task_id means the control belongs to no task.
struct TaskControl {
    std::string task_id;
    bool cancel_requested = false;
    std::string reason;
    std::string updated_at;
};

std::mutex g_cancel_lock; // plain, never held while the store lock is awaited
TaskControl g_control;

} // namespace

void reset_control_for_task(const std::string& task_id) {
    std::lock_guard lock(g_cancel_lock);
    // The id is trimmed so later comparisons against trimmed record ids match.
    g_control = TaskControl{trim(task_id), false, "", timestamp()};
}

void mirror_control_into_record(Json& record) {
    std::lock_guard lock(g_cancel_lock);
    // Only a record of the control's own task is changed, so a control left over from another task
    // never overwrites it.
    if (trim(json_str(record, "id")) != g_control.task_id) return;
    record["cancel_requested"] = g_control.cancel_requested;
    record["stop_reason"] = trim(g_control.reason);
}

void settle_control_after_finish(const Json& record, bool done) {
    std::lock_guard lock(g_cancel_lock);
    if (trim(json_str(record, "id")) != g_control.task_id) return;
    if (done) {
        g_control.cancel_requested = false;
        g_control.reason.clear();
    } else {
        // When the status is not "done", the record's stop fields become the control's, so a
        // stopped task still reads as stopped.
        g_control.cancel_requested = json_bool(record, "cancel_requested");
        g_control.reason = json_str(record, "stop_reason");
    }
    g_control.updated_at = json_str(record, "updated_at");
}

std::pair<bool, std::string> request_current_task_stop(std::string_view reason) {
    std::string why = trim(reason);
    // An empty or blank reason becomes "user_stop".
    if (why.empty()) why = "user_stop";
    std::string id;
    {
        // The store lock keeps a task start from slipping between reading the id and flagging it.
        TaskStoreLock store_lock;
        id = current_task_id();
        {
            std::lock_guard lock(g_cancel_lock);
            // The control is set even when no task is current (empty id, cancel_requested false).
            // Because it is set before the record update, pollers see the stop at once, and
            // apply_update copies it into the record.
            g_control = TaskControl{id, !id.empty(), why, timestamp()};
        }
        // With no current task, nothing is written and the result is {false, ""}.
        if (id.empty()) return {false, ""};
        update_agent_task(Json{{"cancel_requested", true},
                               {"stop_reason", why},
                               {"stage", "stop_requested"},
                               {"status", "stopping"}});
        append_agent_trace("control", "收到停止要求", why, "stop_requested", "stopping", id);
        // A stop is written at once, even by a thread that holds its other writes back.
        flush_deferred_state_writes();
    }
    // The activity is set after the store lock has been released.
    set_ai_activity("stopping", "正在停止目前任務", why);
    return {true, id};
}

bool clear_current_task_stop(std::string_view task_id) {
    std::string wanted = trim(task_id);
    {
        std::lock_guard lock(g_cancel_lock);
        // A clear is refused only when both ids are non-empty and differ. An empty id clears the
        // control of whatever task holds it, without touching any record.
        if (!wanted.empty() && !g_control.task_id.empty() && g_control.task_id != wanted) return false;
        g_control.cancel_requested = false;
        g_control.reason.clear();
        g_control.updated_at = timestamp();
    }
    if (!wanted.empty()) {
        TaskStoreLock store_lock;
        // Only the record of that task is touched; a newer current task keeps its own stop fields.
        if (current_task_id() == wanted)
            update_agent_task(Json{{"cancel_requested", false}, {"stop_reason", ""}});
    }
    return true;
}

bool is_task_stop_requested(std::string_view task_id) {
    std::string wanted = trim(task_id);
    std::lock_guard lock(g_cancel_lock);
    // An empty id on either side counts as a match. Asking with "task_1" while the control belongs
    // to "task_2" gives false; asking with "" gives the flag of whatever task holds it.
    if (!wanted.empty() && !g_control.task_id.empty() && g_control.task_id != wanted) return false;
    return g_control.cancel_requested;
}

void raise_if_task_stopped(std::string_view task_id, std::string_view stage) {
    if (!is_task_stop_requested(task_id)) return;
    std::string reason;
    {
        std::lock_guard lock(g_cancel_lock);
        // The reason is read under a second lock, so it reflects the control at this moment, which
        // may differ from the moment of the check.
        reason = trim(g_control.reason);
    }
    std::string st = trim(stage);
    // With a blank stage and reason the message is "task stopped during task: user_stop".
    throw TaskCancelledError("task stopped during " + (st.empty() ? std::string("task") : st) + ": " +
                             (reason.empty() ? std::string("user_stop") : reason));
}

Json task_control_snapshot() {
    std::lock_guard lock(g_cancel_lock);
    // Copied under the lock, so the four fields are consistent with each other.
    return Json{{"task_id", g_control.task_id},
                {"cancel_requested", g_control.cancel_requested},
                {"reason", g_control.reason},
                {"updated_at", g_control.updated_at}};
}

} // namespace dz::tasks
