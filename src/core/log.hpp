#pragma once
// The runtime log ring (WEB_LOG_MAX records, shown by the web console) and the console print path that feeds
// it.
#include "core/json.hpp"
#include "core/text.hpp"

#include <string>
#include <string_view>

namespace dz {

inline constexpr std::size_t WEB_LOG_MAX = 1200;

struct LogOptions {
    std::string level = "INFO";
    std::string source = "backend";
    bool echo = true;
};

// `runtime_log`: adds a record (text shortened to 3000) and echoes it to the console (stderr).
void runtime_log(std::string_view text, const LogOptions& opts = {});
inline void log_info(std::string_view text, std::string source = "backend") {
    runtime_log(text, {"INFO", std::move(source), true});
}
inline void log_warn(std::string_view text, std::string source = "backend") {
    runtime_log(text, {"WARN", std::move(source), true});
}
inline void log_error(std::string_view text, std::string source = "backend") {
    runtime_log(text, {"ERROR", std::move(source), true});
}
// A full prompt (it carries the user's conversation and memories): always in the ring, on the console only
// when the debug setting DOZUDE_LOG_PROMPTS=1 asks for it.
void log_prompt(std::string_view text, std::string source);
// Joins the text forms of the parts with single blanks, as the log does.
std::string join_log_parts(const std::vector<Json>& parts);

Json get_web_logs(const Json& limit = Json()); // newest `limit` (default 200, clamped 1..1200), oldest first
void clear_web_logs();
std::size_t web_log_count();
std::int64_t last_web_log_id();

// The console print of the process. Once the hook is installed, every print also lands in the ring
// (level INFO, source "print").
void console_print(std::string_view text);
void install_runtime_print_hook();
// Silences the console echo (command-line mode keeps stdout for the result document; echo goes to stderr
// unless silenced).
void set_console_echo(bool enabled);

// Secrets registered here are masked in every log record and console line.
void register_secret(const std::string& secret);
std::string scrub_secrets(std::string text);

} // namespace dz
