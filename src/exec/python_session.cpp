/*
 * Drives a persistent interactive Python process through its text streams.
 * bootstrap_python_session defines a helper function in the process and waits for a ready line.
 * Each run then sends one call to that helper, with the code and a fresh marker as quoted
 * literals. The helper prints tagged error and result lines followed by the marker, and
 * collect_until_marker gathers the lines up to it. A run that times out leaves its marker pending
 * on the session, and the next run first waits for that marker so stale output is not mixed into
 * its answer.
 */
#include "exec/python_session.hpp"

#include "core/paths.hpp"
#include "core/text.hpp"
#include "exec/analysis.hpp"
#include "exec/sessions.hpp"

#include <chrono>
#include <fmt/format.h>

namespace dz::exec {

namespace {

constexpr std::string_view kPyMarkerPrefix = "__VIVI_PY_DONE_";
constexpr std::string_view kReadyTag = "__VIVI_BOOTSTRAP_READY__";
// These prefixes must stay equal to the tag texts written out inside kBootstrap.
constexpr std::string_view kErrorTag = "__VIVI_ERROR__";
constexpr std::string_view kResultTag = "__VIVI_RESULT__";

// Runs once in a new interpreter. The protocol lines go to the real stdout even when user code replaced
// sys.stdout, and start on a fresh line even when the code's own output did not end with one. SystemExit and
// KeyboardInterrupt are failures of the run, not the end of the session.
constexpr std::string_view kBootstrap =
    R"PY(import sys as _vivi_sys, json as _vivi_json, traceback as _vivi_tb
_vivi_sys.ps1 = ''
_vivi_sys.ps2 = ''
def __vivi_session_exec(code, marker):
    out = _vivi_sys.__stdout__
    g = globals()
    def enc(value):
        try:
            return _vivi_json.dumps(value, ensure_ascii=False, default=str)
        except Exception:
            try:
                return repr(value)
            except Exception:
                return 'null'
    error = None
    try:
        exec(compile(code, '<vivi-session>', 'exec'), g)
    except BaseException as exc:
        try:
            _vivi_tb.print_exc(file=out)
        except Exception:
            pass
        if isinstance(exc, SystemExit):
            error = 'SystemExit' if exc.code is None else 'SystemExit: ' + str(exc.code)
        else:
            error = str(exc) or type(exc).__name__
    try:
        _vivi_sys.stdout.flush()
    except Exception:
        pass
    lines = ['']
    if error is not None:
        lines.append('__VIVI_ERROR__' + ' '.join(error.splitlines()))
        lines.append('__VIVI_RESULT__' + enc(g.get('result')))
    else:
        lines.append('__VIVI_RESULT__' + enc(g['result'] if 'result' in g else 'ok'))
    lines.append(marker)
    out.write('\n'.join(lines) + '\n')
    out.flush()
)PY";

// Interactive prompts may precede any line (the first prompt is printed before the bootstrap runs).
std::string strip_prompts(std::string_view line) {
    // Lines are trimmed and leading prompts removed: ">>> ... x" becomes "x". "...x" is kept,
    // because dots not followed by a blank are text.
    std::string s = trim(line);
    while (true) {
        if (s.rfind(">>>", 0) == 0)
            s = trim(s.substr(3));
        else if (s.rfind("...", 0) == 0 && (s.size() == 3 || s[3] == ' '))
            s = trim(s.substr(3));
        else
            break;
    }
    return s;
}

// ok follows the error text alone: any non-empty error makes the record a failure.
Json record(const std::string& sid, const Json& result, const std::string& output, const std::string& error) {
    return Json{{"session_id", sid}, {"result", result},    {"output", output},
                {"error", error},    {"ok", error.empty()}, {"persistent", true}};
}

} // namespace

std::string python_literal(std::string_view text) {
    std::string out = "'";
    for (char32_t c : to_u32(text)) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\'')
            out += "\\'";
        else if (c >= 0x20 && c < 0x7f)
            out += static_cast<char>(c);
        else if (c < 0x100)
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        else if (c < 0x10000)
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
    }
    out += "'";
    return out;
}

bool bootstrap_python_session(ManagedProcessSession& session, double wait_sec) {
    std::string error;
    // The whole bootstrap travels as one line, a literal handed to exec, so the interactive reader
    // sees a single complete statement.
    if (!session.send_line(fmt::format("exec(compile({}, '<vivi-bootstrap>', 'exec'), globals())",
                                       python_literal(kBootstrap)),
                           error))
        return false;
    // The ready print is queued behind the bootstrap line, so its text appears only after that
    // line has run.
    if (!session.send_line(fmt::format("print('{}')", kReadyTag), error)) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_sec);
    while (std::chrono::steady_clock::now() < deadline) {
        // Polling in quarter-second steps notices a process whose output has ended before the
        // deadline passes.
        auto line = session.next_line(0.25);
        if (!line) {
            if (session.output_ended()) return false;
            continue;
        }
        // Prompts are stripped first, as the ready text may follow a prompt on the same line.
        if (strip_prompts(*line) == kReadyTag) {
            session.drain();
            return true;
        }
    }
    return false;
}

OpResult execute_python_session_code(const std::string& code, const std::string& session_id,
                                     double timeout_sec) {
    const std::string sid = session_id.empty() ? DEFAULT_PYTHON_SESSION : session_id;
    Verdict v = analyze_python(code);
    // Refused code never creates or touches a session; the reason fills both output and error.
    if (!v.allowed) return OpResult::failure(record(sid, nullptr, v.reason, v.reason));

    std::string error;
    auto session = get_or_create_session(SessionKind::python, sid, error);
    if (!session) return OpResult::failure(record(sid, nullptr, error, error));

    // Holding this lock keeps exchanges on one session apart, so two runs do not interleave their
    // lines or markers.
    std::lock_guard exchange(session->exchange_lock());
    const std::string exited_msg = "python session exited";
    // A marker left by a timed-out run is awaited first. If it still does not arrive, the answer
    // is "session busy" and nothing new is sent.
    if (!session->pending_marker.empty()) {
        MarkerWait stale = collect_until_marker(*session, session->pending_marker, timeout_sec);
        if (stale.status == MarkerWait::Status::exited)
            return OpResult::failure(record(sid, nullptr, exited_msg, exited_msg));
        if (stale.status == MarkerWait::Status::timeout)
            return OpResult::failure(record(sid, nullptr, "session busy", "session busy"));
        session->pending_marker.clear();
    }
    session->drain();

    // Each run waits for its own new marker, so a late marker from another run cannot end this
    // one.
    const std::string marker = make_marker(kPyMarkerPrefix);
    if (!session->send_line(
            fmt::format("__vivi_session_exec({}, {})", python_literal(code), python_literal(marker)), error))
        return OpResult::failure(record(sid, nullptr, error, error));

    MarkerWait w = collect_until_marker(*session, marker, timeout_sec);
    if (w.status == MarkerWait::Status::timeout) {
        // The marker is kept so the next call waits for this run to finish before sending
        // anything.
        session->pending_marker = marker;
        return OpResult::failure(record(sid, nullptr, "python session timeout", "python session timeout"));
    }

    std::string err_text;
    Json result;
    std::vector<std::string> visible;
    for (const auto& raw : w.lines) {
        std::string line = strip_prompts(raw);
        // Tag lines are removed from the visible output, and the last result or error line wins.
        // An error tag with empty text still counts, as "error".
        if (line.rfind(kErrorTag, 0) == 0) {
            err_text = trim(line.substr(kErrorTag.size()));
            if (err_text.empty()) err_text = "error";
        } else if (line.rfind(kResultTag, 0) == 0) {
            std::string rest = line.substr(kResultTag.size());
            auto parsed = parse_json(rest);
            // A result that is not valid JSON, such as the helper's repr fallback, is kept as a
            // plain string.
            result = parsed ? *parsed : Json(rest);
        } else if (!line.empty()) {
            visible.push_back(line);
        }
    }
    std::string output = short_text(join(visible, "\n"), 2500);
    // An exited process fails the run even if the helper reported success, and the notice is
    // appended to the output.
    if (w.status == MarkerWait::Status::exited) {
        err_text = exited_msg;
        output = trim(output.empty() ? exited_msg : output + "\n" + exited_msg);
    }
    Json rec = record(sid, result, output, err_text);
    // The error text alone decides ok; the record is the answer either way.
    return {err_text.empty(), std::move(rec)};
}

} // namespace dz::exec
