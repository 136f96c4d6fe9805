/*
 * Keeps an in-memory ring of the newest WEB_LOG_MAX log records and writes console lines to
 * stderr. Every text passes through sanitize_utf8 and then scrub_secrets before it reaches either
 * the ring or the console. Records take rising ids from g_web_log_seq, and clear_web_logs leaves
 * that counter untouched, so last_web_log_id keeps rising across a clear. console_print adds to
 * the ring only after install_runtime_print_hook has run. set_console_echo gates every console
 * write.
 */
#include "core/log.hpp"

#include "core/clock.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <unistd.h>

namespace dz {

namespace {

std::mutex g_web_log_lock; // guards g_web_logs and g_web_log_seq
std::deque<Json> g_web_logs;
std::int64_t g_web_log_seq = 0;

std::atomic<bool> g_print_hook{false};
std::atomic<bool> g_console_echo{true};

std::mutex g_secret_lock;
std::set<std::string, std::greater<>> g_secrets; // longest-first is not needed; distinct values

// The id and time are taken under the lock, so ids follow the order of records in the ring. Past
// WEB_LOG_MAX records, the oldest ones are dropped from the front.
void add_record(std::string text, const std::string& level, const std::string& source) {
    Json rec = Json::object();
    std::lock_guard lock(g_web_log_lock);
    rec["id"] = ++g_web_log_seq;
    rec["time"] = timestamp();
    rec["level"] = to_upper(level.empty() ? "INFO" : level);
    rec["source"] = source.empty() ? "backend" : source;
    rec["text"] = short_text(std::string_view(text), 3000);
    g_web_logs.push_back(std::move(rec));
    while (g_web_logs.size() > WEB_LOG_MAX)
        g_web_logs.pop_front();
}

void write_console(std::string_view text) {
    if (!g_console_echo.load()) return;
    std::string line(text);
    line.push_back('\n');
    // A failed console write is ignored.
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    (void)n;
}

} // namespace

void register_secret(const std::string& secret) {
    // A value shorter than four characters once trimmed is ignored. Otherwise the untrimmed value
    // is stored and masked.
    if (trim(secret).size() < 4) return;
    std::lock_guard lock(g_secret_lock);
    g_secrets.insert(secret);
}

std::string scrub_secrets(std::string text) {
    std::lock_guard lock(g_secret_lock);
    for (const auto& s : g_secrets)
        text = replace_all(std::move(text), s, "***");
    return text;
}

std::string join_log_parts(const std::vector<Json>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += " ";
        out += text_form(parts[i]);
    }
    return out;
}

void runtime_log(std::string_view text, const LogOptions& opts) {
    std::string clean = scrub_secrets(sanitize_utf8(text));
    add_record(clean, opts.level, opts.source);
    if (opts.echo) write_console(clean);
}

void log_prompt(std::string_view text, std::string source) {
    const char* debug = std::getenv("DOZUDE_LOG_PROMPTS");
    const bool echo = debug && std::string_view(debug) == "1";
    runtime_log(text, {"INFO", std::move(source), echo});
}

Json get_web_logs(const Json& limit) {
    // An absent limit, one of another type, or an unparsable string gives 200. For example, "50"
    // gives 50, 2.9 gives 2 and 0 gives 1.
    long n = 200;
    if (limit.is_number_integer())
        n = static_cast<long>(limit.get<std::int64_t>());
    else if (limit.is_number_float())
        n = static_cast<long>(limit.get<double>());
    else if (limit.is_string()) {
        try {
            n = std::stol(limit.get<std::string>());
        } catch (...) {
            n = 200;
        }
    }
    if (n < 1) n = 1;
    if (n > static_cast<long>(WEB_LOG_MAX)) n = static_cast<long>(WEB_LOG_MAX);
    Json out = Json::array();
    std::lock_guard lock(g_web_log_lock);
    // The newest count records are copied oldest first: with 1200 held and n = 200, these are
    // indices 1000 to 1199.
    std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), g_web_logs.size());
    for (std::size_t i = g_web_logs.size() - count; i < g_web_logs.size(); ++i)
        out.push_back(g_web_logs[i]);
    return out;
}

void clear_web_logs() {
    std::lock_guard lock(g_web_log_lock);
    g_web_logs.clear();
}

std::size_t web_log_count() {
    std::lock_guard lock(g_web_log_lock);
    return g_web_logs.size();
}

std::int64_t last_web_log_id() {
    std::lock_guard lock(g_web_log_lock);
    return g_web_log_seq;
}

void console_print(std::string_view text) {
    std::string clean = scrub_secrets(sanitize_utf8(text));
    if (g_print_hook.load()) add_record(clean, "INFO", "print");
    write_console(clean);
}

void install_runtime_print_hook() {
    g_print_hook.store(true);
}

void set_console_echo(bool enabled) {
    g_console_echo.store(enabled);
}

} // namespace dz
