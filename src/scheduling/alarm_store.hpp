#pragma once
// The alarm store (ai_alarms.json in the data directory): one-off and daily alarms, their display order,
// the `alarm` action and the firing pass the scheduler loop runs every 10 s. Every read-modify-write holds
// the store's FileLock (threads and other processes) from the load to the save.
#include "core/json.hpp"

#include <optional>
#include <string>

namespace dz::scheduling {

inline constexpr const char* AI_ALARM_FILE = "ai_alarms.json";
inline constexpr const char* DEFAULT_ALARM_MESSAGE = "時間到了";

struct AlarmTime {
    bool once = false;
    std::string label;         // "%Y-%m-%d %H:%M", or "每天 HH:MM"
    std::string scheduled_for; // one-off: 2026-05-01T08:30; daily: empty
    int hour = 0, minute = 0;
};
// The time forms an alarm accepts; the error is "time required" or "unsupported time format: <text>".
struct AlarmTimeResult {
    std::optional<AlarmTime> time;
    std::string error;
};
AlarmTimeResult parse_alarm_time(const std::string& text);

// Builds the stored entry from a payload; the error text of the time parser when it fails.
struct NormalizedAlarm {
    std::optional<Json> entry;
    std::string error;
};
NormalizedAlarm normalize_ai_alarm(const Json& payload, double now);

Json ensure_ai_alarm_file();
Json load_ai_alarm_store();
void save_ai_alarm_store(const Json& store);
Json list_ai_alarms(bool include_disabled = true, std::optional<double> now = std::nullopt);
Json get_next_ai_alarm(std::optional<double> now = std::nullopt);
// {id, time (the label, else the time), message, repeat} of the next enabled alarm, trimmed; all empty
// when there is none.
Json next_alarm_summary();
OpResult create_ai_alarm(const Json& payload);
OpResult update_ai_alarm(const std::string& id, const Json& updates);
OpResult delete_ai_alarm(const std::string& id);
OpResult execute_ai_alarm_runtime(const Json& payload, bool details = false);

// Fires the due alarms as of `now` (epoch seconds), disables one-off alarms missed by more than 12 hours,
// and saves once when anything changed. Answers the number of alarms fired.
int run_ai_alarm_reminders(double now);

} // namespace dz::scheduling
