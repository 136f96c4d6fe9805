#pragma once
// The user's jotted plans in tasks.txt ("今天 19:30 倒垃圾", a date line followed by the items of that
// day): parsed afresh on every call into dated entries sorted by time.
#include "core/json.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace dz::scheduling {

inline constexpr const char* TASK_FILE = "tasks.txt";
inline constexpr const char* TASK_REMINDER_FILE = "task_reminders.json";

// Entries {id, line_no, raw, task, time, date, time_label, explicit_time} as of `now` (epoch seconds).
Json parse_tasks_text(const std::string& text, double now);
// The file's text as UTF-8 (byte-order mark and undecodable bytes dropped); empty when it cannot be read.
std::string read_task_file_text(const std::filesystem::path& path);
// Parsed entries of the file; empty when it is missing or unreadable.
Json load_task_entries(const std::filesystem::path& path, std::optional<double> now = std::nullopt);
std::filesystem::path task_file_path();

// The reminder state {"reminded": {...}}, repaired to empty objects when missing or damaged.
Json load_task_reminder_state();
void save_task_reminder_state(const Json& state);
// Writes the task file as given and forgets which entries were reminded (the dashboard editor's save).
bool replace_task_file_text(const std::string& text);

} // namespace dz::scheduling
