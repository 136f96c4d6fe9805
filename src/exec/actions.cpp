#include "exec/actions.hpp"

#include "actions/dispatcher.hpp"
#include "core/text.hpp"
#include "exec/python_runtime.hpp"
#include "exec/shell.hpp"

#include <cstdlib>

namespace dz::exec {

namespace {

std::string non_empty_text(const Json& action, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        const Json* v = json_get(action, k);
        if (v && v->is_string() && !trim(v->get<std::string>()).empty()) return v->get<std::string>();
    }
    return {};
}

double timeout_of(const Json& action, double fallback) {
    const Json* t = json_get(action, "timeout");
    if (!t) return fallback;
    if (t->is_number()) return t->get<double>();
    if (t->is_string()) {
        std::string s = trim(t->get<std::string>());
        char* end = nullptr;
        double d = std::strtod(s.c_str(), &end);
        if (!s.empty() && end && *end == '\0') return d;
    }
    return fallback;
}

std::string session_id_of(const Json& action) {
    const Json* v = json_get(action, "session_id");
    if (!v || v->is_null()) return {};
    return trim(v->is_string() ? v->get<std::string>() : text_form(*v));
}

bool persist_of(const Json& action) {
    return json_bool(action, "persist") || json_bool(action, "reuse_session");
}

} // namespace

std::string web_command_text(const Json& action) {
    std::string command = trim(non_empty_text(action, {"command", "cmd"}));
    // The one-word power-off request maps to the immediate power-off of this system.
    std::string lower = to_lower(command);
    if (lower == "shutdown" || lower == "shutdown.exe") return "systemctl poweroff";
    return command;
}

std::string python_action_code(const Json& action) {
    return non_empty_text(action, {"python_code", "code", "python_task"});
}

OpResult run_command_action(const Json& action) {
    std::string command = web_command_text(action);
    if (actions::is_placeholder_command(command))
        return OpResult::failure("blocked placeholder command: " + command);
    ShellRequest req;
    req.command = command;
    const Json* cwd = json_get(action, "cwd");
    req.cwd = cwd ? *cwd : Json("");
    req.timeout = timeout_of(action, 90.0);
    req.details = true;
    req.session_id = session_id_of(action);
    req.persist = persist_of(action);
    req.close_session = json_bool(action, "close_session");
    return execute_shell_command_runtime(req);
}

OpResult run_python_action(const Json& action) {
    PythonRequest req;
    req.code = python_action_code(action);
    req.session_id = session_id_of(action);
    req.persist = persist_of(action);
    req.close_session = json_bool(action, "close_session");
    req.session_timeout = timeout_of(action, 120.0);
    // Closing a session needs no code.
    if (req.code.empty() && !req.close_session) return OpResult::failure("no code");
    return execute_python_runtime(req);
}

} // namespace dz::exec
