/*
 * Keeps one log file per local day under the data directory's daily_logs folder, with paths built
 * from the local date of a given epoch time. Each append writes a timestamped line while holding
 * the file's FileLock. Once a day, at 23:59, the summary pass hands the day's log text to the
 * request router and stores the answered message beside the log.
 */
#include "scheduling/daily_log.hpp"

#include "core/json_store.hpp"
#include "core/paths.hpp"
#include "scheduling/local_time.hpp"

#include <fstream>
#include <mutex>

namespace dz::scheduling {

namespace {

std::filesystem::path daily_dir() {
    return data_file("daily_logs");
}

} // namespace

std::filesystem::path daily_log_path(double now) {
    return daily_dir() / (date_text(to_local(now)) + ".txt");
}

std::filesystem::path daily_summary_path(double now) {
    return daily_dir() / (date_text(to_local(now)) + "_summary.txt");
}

void append_daily_log(const std::string& text, double now) {
    std::filesystem::path path = daily_log_path(now);
    std::error_code ec;
    // Errors from creating the directory are ignored; if the directory is still missing, the
    // append stream simply fails to open and writes nothing.
    std::filesystem::create_directories(path.parent_path(), ec);
    FileLock lock(path);
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << '[' << format_local(to_local(now), "%H:%M:%S") << "] " << text << '\n';
}

bool run_daily_summary_pass(double now, const RequestRouter& router) {
    static std::mutex mu;
    static std::string summarised_day; // a pass every 60 s may meet 23:59 twice
    const LocalTime local = to_local(now);
    if (local.hour != 23 || local.minute != 59 || !router) return false;
    const std::string day = date_text(local);
    {
        std::lock_guard lock(mu);
        if (summarised_day == day) return false;
    }
    std::string text;
    // With no log for the day there is no summary and the day stays unmarked, so a later pass in
    // the same minute tries again.
    if (!read_file_bytes(daily_log_path(now), text)) return false;
    {
        std::lock_guard lock(mu);
        // The day is marked before the router is asked, so a refused or non-message answer is not
        // asked for again that day.
        summarised_day = day;
    }
    Json answer = router("daily_summary", Json{{"log", text}});
    if (!answer.is_object() || answer.value("type", "") != "message") return false;
    Json message = answer.value("message", Json(""));
    std::ofstream out(daily_summary_path(now), std::ios::binary | std::ios::trunc);
    out << (message.is_string() ? message.get<std::string>() : message.dump());
    return static_cast<bool>(out.flush());
}

} // namespace dz::scheduling
