/*
 * Runs the timed passes and records new schedule and calendar entries. The task-reminder pass
 * compares the parsed task entries with the reminded map, prunes and marks them under the reminder
 * lock, saves, and only then announces. The schedule and calendar passes each load their store
 * under its lock, remove at most one due entry, save, and act on it after the lock is released.
 * The action handlers add entries keyed by creation time, and build_schedule_context gathers
 * tasks, the schedule and alarms for a prompt.
 */
#include "scheduling/timed_stores.hpp"

#include "core/clock.hpp"
#include "core/context_store.hpp"
#include "core/json_store.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "scheduling/alarm_store.hpp"
#include "scheduling/local_time.hpp"
#include "scheduling/speech.hpp"
#include "scheduling/task_text.hpp"

#include <cmath>
#include <fmt/format.h>
#include <fstream>
#include <set>
#include <sstream>

namespace dz::scheduling {

namespace {

std::string text_field(const Json& obj, const char* key) {
    auto it = obj.find(key);
    // A missing key or null gives "". Values that are not strings are rendered with text_form, so
    // a number gives its text.
    if (it == obj.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : text_form(*it);
}

std::string creation_key(double now) {
    // Six decimals of epoch seconds, for example 1700000000.5 becomes "1700000000.500000". An
    // addition with an existing key replaces that entry.
    return fmt::format("{:.6f}", now);
}

// Loads a timed store; a damaged file is kept as .corrupt by the JSON store and reported here.
Json load_store(const fs::path& path) {
    LoadResult loaded = load_json_checked(path);
    // Only the damaged status is reported here. Callers check whether the returned value is an
    // object.
    if (loaded.status == LoadStatus::damaged)
        log_warn(fmt::format("[SCHEDULER] {} could not be parsed; its bytes are kept as {}.corrupt",
                             path.filename().string(), path.filename().string()),
                 "scheduler");
    return loaded.value;
}

// Adds `entry` to a timed store under the key of its creation time, under the store's lock.
void add_keyed_by_creation(std::string_view file, const Json& entry) {
    fs::path path = data_file(file);
    FileLock lock(path);
    Json store = load_store(path);
    // A store that is not an object is started afresh as an empty object before the entry is
    // added.
    if (!store.is_object()) store = Json::object();
    store[creation_key(clock().epoch_seconds())] = entry;
    save_json(path, store);
}

} // namespace

int run_task_reminders(double now) {
    // The task file is parsed before the reminder lock is taken.
    const Json entries = load_task_entries(task_file_path(), now);
    std::vector<Json> due;
    {
        fs::path path = data_file(TASK_REMINDER_FILE);
        FileLock lock(path); // one reader-writer of the reminder state at a time, across processes too
        Json state = load_task_reminder_state();
        Json& reminded = state["reminded"];
        bool changed = false;
        std::set<std::string> live;
        for (const Json& e : entries)
            live.insert(e.value("id", ""));
        // Removes state for ids no longer in the task file, such as edited, moved or deleted
        // lines.
        for (auto it = reminded.begin(); it != reminded.end();) {
            if (!live.count(it.key())) {
                it = reminded.erase(it);
                changed = true;
            } else {
                ++it;
            }
        }
        for (const Json& e : entries) {
            const std::string id = e.value("id", "");
            // An id marked as reminded or expired is never considered again.
            if (reminded.contains(id)) continue;
            std::optional<double> at = parse_iso_local(e.value("time", ""));
            if (!at) continue;
            // `d` is the number of seconds until the entry's time. Entries more than 600 s ahead
            // are left for a later pass.
            const double d = *at - now;
            // For 19:30 at 19:22, d is 480 and the entry is reminded. At 19:31, d is -60 and
            // nothing is marked. After 19:45:00 the entry is marked expired.
            if (d < -900) {
                reminded[id] = Json{{"status", "expired"}, {"time", e["time"]}};
                changed = true;
            } else if (d >= -20 && d <= 600) {
                reminded[id] = Json{{"status", "reminded"}, {"time", e["time"]}};
                due.push_back(e);
                changed = true;
            }
        }
        // The state is saved only when something changed.
        if (changed) save_task_reminder_state(state);
    }
    // Spoken and recorded after the state is saved, outside its lock.
    for (const Json& e : due) {
        const std::string task = e.value("task", "");
        log_info(fmt::format("TASK REMINDER: {} {}", e.value("time_label", ""), task), "scheduler");
        announce("Task reminder: " + task);
        append_context_event("system", task, "task_reminder", e);
    }
    // The count of entries announced in this pass.
    return static_cast<int>(due.size());
}

void run_scheduled_task(const Json& entry) {
    try {
        log_info("RUN SCHEDULE: " + text_form(entry), "scheduler");
        const std::string device = trim(text_field(entry, "device"));
        // A blank device, or a pin or value that is absent or null, makes the entry a plain task
        // reminder rather than a write.
        const bool no_write =
            device.empty() || entry.value("pin", Json()).is_null() || entry.value("value", Json()).is_null();
        if (no_write) {
            const std::string task = trim(text_field(entry, "task"));
            // An entry with neither a write nor a task does nothing.
            if (task.empty()) return;
            announce("Task reminder: " + task);
            append_context_event("system", task, "task_reminder", entry);
            return;
        }
        // Device writes belong to the devices module, which this build does not have yet.
        log_warn("[SCHEDULER] device write skipped (no devices module): " + text_form(entry), "scheduler");
    } catch (const std::exception& e) {
        // Errors are logged and not rethrown, so one bad entry does not stop the scheduler loop.
        runtime_log(std::string("[STARTUP][module_error] ") + e.what(), {"ERROR", "system", true});
    }
}

bool run_structured_schedule(double now) {
    fs::path path = data_file(SCHEDULE_FILE);
    Json ran;
    {
        FileLock lock(path);
        Json store = load_store(path);
        if (!store.is_object()) return false;
        for (auto it = store.begin(); it != store.end(); ++it) {
            if (!it->is_object()) continue;
            std::optional<double> at = parse_iso_local(text_field(*it, "time"));
            // Only entries within 30 s on either side of `now` are run.
            if (!at || std::abs(*at - now) > 30) continue;
            ran = *it;
            // The store is saved and the loop left right after the erase, because `it` is invalid
            // from then on.
            store.erase(it);
            save_json(path, store);
            break;
        }
    }
    // A null `ran` means no entry fell within the window.
    if (ran.is_null()) return false;
    log_info("RUN TASK: " + text_field(ran, "task"), "scheduler");
    run_scheduled_task(ran);
    return true;
}

bool run_calendar_pass(double now) {
    fs::path path = data_file(CALENDAR_FILE);
    std::string title;
    {
        FileLock lock(path);
        Json store = load_store(path);
        if (!store.is_object()) return false;
        bool found = false;
        for (auto it = store.begin(); it != store.end(); ++it) {
            if (!it->is_object()) continue;
            std::optional<double> at = parse_iso_local(text_field(*it, "time"));
            if (!at) continue;
            // Ten minutes is the notice used when an event has no numeric "notify".
            double notify = 10;
            const Json n = it->value("notify", Json());
            if (n.is_number()) notify = n.get<double>();
            const double d = *at - now;
            // With notify 10, an event 300 s away is announced, since 300 < 600. Events that have
            // already started are not matched.
            if (d > 0 && d < notify * 60) {
                title = text_field(*it, "title");
                store.erase(it);
                save_json(path, store);
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    // The announcement is made after the calendar lock is released.
    announce(title + " is starting soon");
    return true;
}

bool append_task_line(const std::string& time_text, const std::string& task_text) {
    const std::string time = trim(time_text);
    std::istringstream words(task_text);
    std::string task, word;
    // Re-joins the task's words with single spaces, so newlines in the task cannot add lines to
    // the file.
    while (words >> word)
        task += (task.empty() ? "" : " ") + word;
    if (time.empty() || task.empty()) return false;
    fs::path path = task_file_path();
    FileLock lock(path);
    // Appends to the file and creates it when it is absent.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << time << ' ' << task << '\n';
    return static_cast<bool>(out.flush());
}

OpResult append_schedule_from_action(const Json& schedule) {
    if (!schedule.is_object()) return OpResult::failure("invalid schedule payload");
    const std::string time = trim(text_field(schedule, "time"));
    const std::string task = trim(text_field(schedule, "task"));
    if (time.empty() || task.empty()) return OpResult::failure("time/task required");
    Json entry{{"time", time},
               {"task", task},
               {"device", text_field(schedule, "device")},
               {"pin", schedule.value("pin", Json())},
               {"value", schedule.value("value", Json())},
               {"pwm", schedule.value("pwm", Json(0))}};
    add_keyed_by_creation(SCHEDULE_FILE, entry);
    // Each schedule entry also becomes a task line. Whether that append succeeds is not checked.
    append_task_line(time, task);
    append_context_event("assistant", "schedule added: " + task, "schedule", entry);
    return OpResult::success(task);
}

OpResult append_calendar_from_action(const Json& calendar) {
    if (!calendar.is_object()) return OpResult::failure("invalid calendar payload");
    // The payload is stored as given, and no field is checked. The title may be empty.
    add_keyed_by_creation(CALENDAR_FILE, calendar);
    const std::string title = text_field(calendar, "title");
    append_context_event("assistant", "calendar added(web): " + title, "calendar", calendar);
    return OpResult::success(title);
}

} // namespace dz::scheduling

namespace dz::scheduling {

Json load_structured_schedule() {
    // Read without taking the schedule file's lock.
    Json structured = load_store(data_file(SCHEDULE_FILE));
    return structured.is_object() ? structured : Json::object();
}

Json build_schedule_context() {
    Json structured = load_structured_schedule();
    Json tasks = Json::array();
    for (const Json& e : load_task_entries(task_file_path())) {
        // Entries arrive sorted by time, so these are the 32 earliest.
        if (tasks.size() >= 32) break;
        tasks.push_back(
            Json{{"id", e["id"]}, {"time", e["time"]}, {"task", e["task"]}, {"line_no", e["line_no"]}});
    }
    const Json listed = list_ai_alarms();
    Json alarms = Json::array();
    for (const Json& a : listed) {
        if (alarms.size() >= 24) break;
        std::string label = a.value("time_label", "");
        alarms.push_back(Json{{"id", a["id"]},
                              {"time", label.empty() ? a.value("time", "") : label},
                              {"message", a["message"]},
                              {"repeat", a["repeat"]},
                              {"enabled", a["enabled"]}});
    }
    return Json{{"structured", std::move(structured)},
                {"text_tasks", std::move(tasks)},
                {"ai_alarms", std::move(alarms)},
                {"alarm_count", listed.size()},
                {"task_file", TASK_FILE},
                {"task_file_preview", short_text(read_task_file_text(task_file_path()), 2200)}};
}

} // namespace dz::scheduling
