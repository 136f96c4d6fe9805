#pragma once
// The daily log (daily_logs/<date>.txt in the data directory) and its end-of-day summary written by the
// model (daily_logs/<date>_summary.txt).
#include "core/json.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace dz::scheduling {

// Sends an event to the request router: (event type, event data) -> action payload.
using RequestRouter = std::function<Json(std::string_view event_type, const Json& event_data)>;

std::filesystem::path daily_log_path(double now);
std::filesystem::path daily_summary_path(double now);
// Appends "[HH:MM:SS] text" to the day's log.
void append_daily_log(const std::string& text, double now);

// At 23:59 local time, when the day's log exists and has not been summarised yet today, asks the router
// for a summary (event type "daily_summary", data {"log": text}) and writes the `message` of a "message"
// answer to the day's summary file. Answers whether a summary was written.
bool run_daily_summary_pass(double now, const RequestRouter& router);

} // namespace dz::scheduling
