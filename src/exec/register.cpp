/*
 * Connects the exec module to the dispatcher. It adds two action handlers, three Python-callable
 * helpers and two runtime fields that report live session counts. Each helper reads named or
 * positional arguments through text_arg and number_arg, fills a ShellRequest or PythonRequest and
 * passes it to the same runtimes the actions use. Shell helpers are registered under the "command"
 * tool switch and the Python helper under "python".
 */
#include "exec/register.hpp"

#include "actions/dispatch/registry.hpp"
#include "core/text.hpp"
#include "exec/actions.hpp"
#include "exec/analysis.hpp"
#include "exec/python_runtime.hpp"
#include "exec/sessions.hpp"
#include "exec/shell.hpp"
#include "python/helpers.hpp"
#include "security/tool_switch.hpp"
#include "tasks/snapshot_registry.hpp"

namespace dz::exec {

namespace {

// A null argument gives the fallback and a string is used as it is. Any other JSON value becomes
// its text_form, so run_shell(5) runs the command "5".
std::string text_arg(const python::HelperCall& c, std::string_view name, std::size_t pos,
                     std::string fallback = "") {
    const Json& v = c.arg(name, pos);
    if (v.is_null()) return fallback;
    return v.is_string() ? v.get<std::string>() : text_form(v);
}

// Numbers are taken directly and strings are parsed with std::stod, so "30" gives 30.0. Any other
// type, or a string that stod rejects, gives the fallback. No range check is made here, so a
// negative timeout reaches the request unchanged.
double number_arg(const python::HelperCall& c, std::string_view name, std::size_t pos, double fallback) {
    const Json& v = c.arg(name, pos);
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        try {
            return std::stod(v.get<std::string>());
        } catch (...) {
        }
    }
    return fallback;
}

void register_helpers() {
    // run_shell(command, cwd, timeout=90): one-shot, detailed record.
    python::register_helper(
        "run_shell",
        [](const python::HelperCall& c) {
            ShellRequest req;
            req.command = text_arg(c, "command", 0);
            // An absent cwd reaches the request as Json(""), not as a null Json.
            req.cwd = Json(text_arg(c, "cwd", 1));
            req.timeout = number_arg(c, "timeout", 2, 90.0);
            // With details set, the helper answers the detailed command result record instead of
            // bare output.
            req.details = true;
            return execute_shell_command_runtime(req);
        },
        security::tool_switch("command"));
    // run_shell_session(command, session_id="default", cwd, timeout=90)
    python::register_helper(
        "run_shell_session",
        [](const python::HelperCall& c) {
            ShellRequest req;
            req.command = text_arg(c, "command", 0);
            // Calls that leave out session_id all share the DEFAULT_COMMAND_SESSION shell.
            req.session_id = text_arg(c, "session_id", 1, DEFAULT_COMMAND_SESSION);
            req.cwd = Json(text_arg(c, "cwd", 2));
            req.timeout = number_arg(c, "timeout", 3, 90.0);
            req.details = true;
            // Always persistent, so shell state such as the current folder and variables carries
            // over between helper calls on the same session.
            req.persist = true;
            return execute_shell_command_runtime(req);
        },
        security::tool_switch("command"));
    // run_python_session(code, session_id="default", ui)
    python::register_helper(
        "run_python_session",
        [](const python::HelperCall& c) {
            PythonRequest req;
            req.code = text_arg(c, "code", 0);
            req.session_id = text_arg(c, "session_id", 1, DEFAULT_PYTHON_SESSION);
            // Always persistent, so names defined in one call stay visible to later calls on the
            // same session id.
            req.persist = true;
            return execute_python_runtime(req);
        },
        security::tool_switch("python"));
}

} // namespace

void register_exec() {
    // "shell" and "cmd" reach "command" through the type aliases and "task" is served by "python"; the glue
    // rows (lengths, context events, the result type "command") are the dispatcher's table.
    actions::register_action_handler(
        "command", [](const actions::HandlerCall& c) { return run_command_action(c.payload); });
    actions::register_action_handler(
        "python", [](const actions::HandlerCall& c) { return run_python_action(c.payload); });

    register_helpers();

    // Each read calls session_counts, which counts only sessions that are still alive, not every
    // registered entry.
    tasks::register_runtime_field("command_sessions", [] { return session_counts()["shell"]; });
    tasks::register_runtime_field("python_sessions", [] { return session_counts()["python"]; });
}

} // namespace dz::exec
