/*
 * Runs shell commands either once through `sh -c` or inside a persistent shell session, and turns
 * each outcome into a command record. `execute_shell_command_runtime` handles a close request
 * first, then the policy verdict, then hands session requests to `execute_shell_session_command`;
 * otherwise it resolves the working folder and runs the child with a clamped timeout. The session
 * path holds the session's exchange lock for the whole exchange. It sends a script that ends by
 * printing a per-command marker with the exit status and current folder, and reads output until
 * that marker appears. A marker left by a timed-out command is stored on the session and awaited
 * before the next command is sent.
 */
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "exec/analysis.hpp"
#include "exec/sessions.hpp"
#include "exec/shell.hpp"
#include "platform/process.hpp"

#include <cmath>
#include <filesystem>
#include <fmt/format.h>

namespace dz::exec {

namespace {

// Prefix of the marker printed after each session command; the marker line carries the status and
// folder.
constexpr std::string_view kCmdMarkerPrefix = "__VIVI_CMD_DONE_";
// Removed from the start of each collected session line before the output is joined.
constexpr std::string_view kPromptTag = "__VIVI_PROMPT__>";

// Finite values below 1 become 1, while NaN and either infinity fall back to 90: 0.2 gives 1.0, 30
// stays 30, infinity gives 90.
double clamp_timeout(double t) {
    return (std::isfinite(t) && t >= 1) ? t : (std::isfinite(t) ? 1.0 : 90.0);
}

// Tab counts as a control character too; bytes from 0x80 up pass, so UTF-8 folder names are
// accepted.
bool has_control_chars(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// The working folder of a request: the program directory, or `cwd` placed inside the permitted roots.
struct CwdResult {
    bool ok = false;
    std::string path;
    std::string error;
};
// A cwd that is neither string nor null is turned into text first. When the path resolves but is
// not a folder, the resolved path is still returned so the caller can show it as the record's cwd.
CwdResult resolve_cwd(const Json& cwd) {
    std::string text = cwd.is_string() ? trim(cwd.get<std::string>()) : (cwd.is_null() ? "" : text_form(cwd));
    if (text.empty()) return {true, base_dir().string(), ""};
    // A folder name is handed to the shell; line breaks and other control characters have no place in it.
    if (has_control_chars(text)) return {false, "", "cwd contains control characters"};
    PathResult r = resolve_safe_path(Json(text));
    if (!r) return {false, "", r.error};
    std::error_code ec;
    if (!std::filesystem::is_directory(r.path, ec))
        return {false, r.path.string(), "cwd not found: " + r.path.string()};
    return {true, r.path.string(), ""};
}

// `rc` is null whenever there is no exit status (refusal, timeout, start failure).
Json command_record(const std::string& command, const std::string& cwd, const Json& rc,
                    const std::string& out, const std::string& err, const std::string& output, bool ok) {
    return Json{{"command", command}, {"cwd", cwd},       {"returncode", rc}, {"stdout", out},
                {"stderr", err},      {"output", output}, {"ok", ok}};
}

// With details the whole record is answered, otherwise only its output text; a record without "ok"
// counts as failed.
OpResult answer(bool details, const Json& record) {
    bool ok = record.value("ok", false);
    if (details) return {ok, record};
    return {ok, record.value("output", std::string())};
}

// Whitespace-only lines are dropped and the rest kept as they are, then the joined text is
// trimmed: {"", " a", "  ", "b "} gives "a\nb".
std::string join_output(const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    for (const auto& l : lines)
        if (!trim(l).empty()) kept.push_back(l);
    return trim(join(kept, "\n"));
}

} // namespace

// Each single quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s';
// nothing else is special inside single quotes.
std::string shell_quote(std::string_view text) {
    std::string q = "'";
    for (char c : text) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    q += "'";
    return q;
}

OpResult execute_shell_command_runtime(const ShellRequest& req) {
    const std::string command = trim(req.command);
    if (req.close_session) {
        // Closing comes before the policy check; a blank id closes the default session.
        OpResult closed = close_process_session(
            SessionKind::shell, req.session_id.empty() ? DEFAULT_COMMAND_SESSION : req.session_id);
        // Without details a non-string result is flattened to text, so the caller always gets a
        // string.
        if (!req.details && !closed.result.is_string()) closed.result = text_form(closed.result);
        return closed;
    }

    // Checked before any session or process is touched; the reason fills both stderr and output.
    Verdict v = analyze_command(command);
    if (!v.allowed) {
        log_warn(fmt::format("[SECURITY_POLICY][command] {}", v.reason), "security");
        return answer(req.details,
                      command_record(command, base_dir().string(), nullptr, "", v.reason, v.reason, false));
    }

    // Either persist or a non-blank id routes into a session, which repeats its own empty-command
    // and policy checks.
    if (req.persist || !trim(req.session_id).empty()) {
        OpResult r = execute_shell_session_command(command, req.cwd, req.timeout, trim(req.session_id));
        std::string output = r.result.value("output", std::string());
        if (!output.empty())
            runtime_log(fmt::format("[COMMAND][session={}] {}",
                                    r.result.value("session_id", std::string(DEFAULT_COMMAND_SESSION)),
                                    output),
                        {r.ok ? "INFO" : "ERROR", "command", true});
        return answer(req.details, r.result);
    }

    // Reached only outside sessions; the session path answers an empty command with its own
    // shorter record.
    if (command.empty())
        return answer(req.details, command_record("", base_dir().string(), nullptr, "", "empty command",
                                                  "empty command", false));

    CwdResult cwd = resolve_cwd(req.cwd);
    // The record's cwd is the resolved path when there is one, else the program directory.
    if (!cwd.ok)
        return answer(req.details, command_record(command, cwd.path.empty() ? base_dir().string() : cwd.path,
                                                  nullptr, "", cwd.error, cwd.error, false));

    log_info(fmt::format("[COMMAND] {}", command), "command");
    platform::RunOptions ro;
    // The command goes to `sh` as one argument after -c, so the shell parses it.
    ro.argv = {platform::program_path("sh"), "-c", command};
    ro.cwd = cwd.path;
    ro.timeout_sec = clamp_timeout(req.timeout);
    platform::RunResult rr = platform::run_process(ro);

    // A timeout is reported before start errors, with no return code.
    if (rr.timed_out) {
        log_error(fmt::format("[COMMAND][timeout] {}", command), "command");
        return answer(req.details,
                      command_record(command, cwd.path, nullptr, "", "", "command timeout", false));
    }
    if (!rr.started || !rr.error.empty()) {
        log_error(fmt::format("[COMMAND][error] {}", rr.error), "command");
        return answer(req.details, command_record(command, cwd.path, nullptr, "", rr.error, rr.error, false));
    }

    // A child ended by a signal reports the negative signal number, as a process pool would.
    Json rc = rr.exit_code ? Json(*rr.exit_code) : (rr.term_signal ? Json(-*rr.term_signal) : Json());
    // Only exit code 0 succeeds; a signal-ended child has a negative rc and is never ok.
    const bool ok = rr.exit_code && *rr.exit_code == 0;
    std::string out = trim(rr.out), err = trim(rr.err);
    // Stdout comes first, then stderr on a new line: out "done" and err "warn" give "done\nwarn".
    // The record also truncates stdout and stderr separately to the same limit.
    std::string output = trim(err.empty() ? out : out + "\n" + err);
    if (output.empty()) output = "(no output)";
    output = short_text(output, COMMAND_OUTPUT_LIMIT);
    runtime_log(fmt::format("[COMMAND][rc={}] {}", rc.is_null() ? "None" : rc.dump(), output),
                {ok ? "INFO" : "ERROR", "command", true});
    return answer(req.details, command_record(command, cwd.path, rc, short_text(out, COMMAND_OUTPUT_LIMIT),
                                              short_text(err, COMMAND_OUTPUT_LIMIT), output, ok));
}

OpResult execute_shell_session_command(const std::string& command_in, const Json& cwd_in, double timeout,
                                       const std::string& session_id_in) {
    const std::string command = trim(command_in);
    // A blank id means the default session.
    const std::string sid = session_id_in.empty() ? DEFAULT_COMMAND_SESSION : session_id_in;
    // Every failure record is tagged with the session id and persistent, and ok false.
    auto fail = [&](const std::string& cwd, const Json& rc, const std::string& out, const std::string& err,
                    const std::string& output) {
        Json rec = command_record(command, cwd, rc, out, err, output, false);
        rec["session_id"] = sid;
        rec["persistent"] = true;
        return OpResult::failure(std::move(rec));
    };
    if (command.empty())
        return OpResult::failure(Json{{"session_id", sid}, {"ok", false}, {"output", "empty command"}});

    Verdict v = analyze_command(command);
    if (!v.allowed) return fail(base_dir().string(), nullptr, "", v.reason, v.reason);

    std::string error;
    // The session is obtained before the cwd is checked, so a bad cwd still leaves a started
    // session.
    auto session = get_or_create_session(SessionKind::shell, sid, error);
    if (!session) return fail(base_dir().string(), nullptr, "", error, error);

    CwdResult cwd{true, base_dir().string(), ""};
    // Without a cwd no cd is sent and the shell stays where earlier commands left it; the folder
    // reported by the marker line then replaces the program directory in the record.
    const bool change_dir =
        !(cwd_in.is_null() || (cwd_in.is_string() && trim(cwd_in.get<std::string>()).empty()));
    if (change_dir) {
        cwd = resolve_cwd(cwd_in);
        if (!cwd.ok)
            return fail(cwd.path.empty() ? base_dir().string() : cwd.path, nullptr, "", cwd.error, cwd.error);
    }
    timeout = clamp_timeout(timeout);
    // A marker made for this command, so output of an earlier one cannot end this wait.
    const std::string marker = make_marker(kCmdMarkerPrefix);

    // Held to the end of the function, so concurrent calls on one session never interleave their
    // sends and reads.
    std::lock_guard exchange(session->exchange_lock());
    // Any output seen is kept, and the exit status is awaited for up to 1 s to serve as the return
    // code.
    auto exited = [&](const std::vector<std::string>& lines) {
        std::string out = short_text(join_output(lines), COMMAND_OUTPUT_LIMIT);
        std::string msg = session->kind() + " session exited";
        auto st = session->wait_exit(1.0);
        return fail(cwd.path, st ? Json(*st) : Json(), out, msg, trim(out.empty() ? msg : out + "\n" + msg));
    };

    // A command that timed out earlier may still be running: its late output and marker belong to nobody.
    if (!session->pending_marker.empty()) {
        // The stale wait uses this command's timeout; if it runs out again, "session busy" is
        // answered and the pending marker stays set for the next call.
        MarkerWait stale = collect_until_marker(*session, session->pending_marker, timeout);
        if (stale.status == MarkerWait::Status::exited) return exited({});
        if (stale.status == MarkerWait::Status::timeout)
            return fail(cwd.path, nullptr, "", "session busy", "session busy");
        session->pending_marker.clear();
    }
    session->drain();

    // The command travels as a quoted here-document and runs through eval, so a syntax error is an exit
    // status instead of the end of the session; its stdin is /dev/null so it cannot swallow the marker.
    const std::string delim = make_marker("__DZ_CMD_TEXT_");
    // CR LF becomes LF so bash sees no stray carriage return at the end of each line.
    std::string body = replace_all(command, "\r\n", "\n");
    std::string script;
    // The `--` and the single quotes keep a folder that starts with a dash or holds spaces or
    // quotes literal.
    if (change_dir) script += "cd -- " + shell_quote(cwd.path) + "\n";
    // `read -d ''` takes the whole here-document, newlines included, into the variable; the quoted
    // delimiter stops any expansion inside the body.
    script += "IFS= read -r -d '' __dz_cmd <<'" + delim + "'\n" + body + "\n" + delim + "\n";
    script += "eval \"$__dz_cmd\" </dev/null\n";
    // The leading newline puts the marker on its own line even when the command's output lacked a
    // final newline; `$?` here is the status of eval.
    script += "printf '\\n%s %s %s\\n' '" + marker + "' \"$?\" \"$PWD\"";
    if (!session->send_line(script, error)) {
        // A failed send to a child that has ended is reported like any other session exit.
        if (!session->running()) return exited({});
        return fail(cwd.path, nullptr, "", error, error);
    }

    MarkerWait w = collect_until_marker(*session, marker, timeout);
    if (w.status == MarkerWait::Status::exited) return exited(w.lines);
    if (w.status == MarkerWait::Status::timeout) {
        // Remembered so the next call first waits for this command's marker; partial output goes
        // back as stdout.
        session->pending_marker = marker;
        std::string out = short_text(join_output(w.lines), COMMAND_OUTPUT_LIMIT);
        return fail(cwd.path, nullptr, out, "session timeout",
                    trim(out.empty() ? "session timeout" : out + "\nsession timeout"));
    }

    // Marker line: "<marker> <status> <folder>".
    int status = 0;
    std::string folder = cwd.path;
    {
        // An optional minus, then digits, form the status: "2 /tmp/work" gives status 2 and folder
        // /tmp/work. A lone "-" or no digits leaves status 0, and an empty tail keeps the earlier
        // folder.
        std::string rest = w.after_marker;
        std::size_t i = 0;
        if (i < rest.size() && rest[i] == '-') ++i;
        while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])))
            ++i;
        if (i > 0 && !(i == 1 && rest[0] == '-')) status = std::stoi(rest.substr(0, i));
        std::string tail = trim(rest.substr(i));
        if (!tail.empty()) folder = tail;
    }
    std::vector<std::string> lines;
    for (auto& l : w.lines) {
        std::string_view sv(l);
        if (sv.substr(0, kPromptTag.size()) == kPromptTag) sv.remove_prefix(kPromptTag.size());
        lines.emplace_back(sv);
    }
    std::string out = join_output(lines);
    if (out.empty()) out = "(no output)";
    out = short_text(out, COMMAND_OUTPUT_LIMIT);
    // Stdout and output carry the same text; stderr is left empty.
    Json rec = command_record(command, folder, status, out, "", out, status == 0);
    rec["session_id"] = sid;
    rec["persistent"] = true;
    return {status == 0, std::move(rec)};
}

} // namespace dz::exec
