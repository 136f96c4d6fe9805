#pragma once
// The timed stores the scheduler and calendar loops drive besides the alarms: reminders of tasks.txt
// entries, the structured schedule (schedule.json) and the calendar (calendar.json). Every pass takes
// `now` (epoch seconds) from its caller, and every load-change-save holds the file's FileLock.
#include "core/json.hpp"

namespace dz::scheduling {

inline constexpr const char* SCHEDULE_FILE = "schedule.json";
inline constexpr const char* CALENDAR_FILE = "calendar.json";

// Speaks and records tasks.txt entries from 10 minutes before their time until 20 s after it, once each;
// entries more than 15 minutes past are remembered as expired without a reminder. Answers how many it spoke.
int run_task_reminders(double now);
// Runs the first schedule.json entry within 30 s of `now` (at most one per pass) and removes it.
// Answers whether one ran.
bool run_structured_schedule(double now);
void run_scheduled_task(const Json& entry);
// Announces the first calendar event starting within its `notify` minutes (at most one per pass) and
// removes it. Answers whether one was announced.
bool run_calendar_pass(double now);

// The `schedule` and `calendar` actions: (true, task or title) or (false, error).
OpResult append_schedule_from_action(const Json& schedule);
OpResult append_calendar_from_action(const Json& calendar);
// Appends "<time> <task>" to tasks.txt; false when either is blank.
bool append_task_line(const std::string& time_text, const std::string& task_text);

} // namespace dz::scheduling

namespace dz::scheduling {

// The schedule part of every prompt's context: {structured, text_tasks (first 32), ai_alarms (first 24 in
// display order), alarm_count, task_file, task_file_preview (2200 characters)}.
Json build_schedule_context();
// schedule.json as an object (empty when it is not one).
Json load_structured_schedule();

} // namespace dz::scheduling
