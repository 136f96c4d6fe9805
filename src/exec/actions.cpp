/*
 * Turns action payloads into shell and Python runtime requests. Text fields are read leniently,
 * timeouts accept numbers or numeric strings, and the session fields are copied over before the
 * request goes to the matching runtime.
 */
#include "exec/actions.hpp"

#include "core/text.hpp"
#include "exec/python_runtime.hpp"
#include "exec/shell.hpp"

#include <cmath>
#include <cstdlib>

namespace dz::exec {

namespace {

// A missing or null field is empty, and a non-string value becomes its text form, so a numeric
// command becomes its digits.
std::string text_field(const Json& payload, const char* key) {
    const Json* v = json_get(payload, key);
    if (!v || v->is_null()) return {};
    return v->is_string() ? v->get<std::string>() : text_form(*v);
}

double timeout_of(const Json& payload, double fallback) {
    const Json* t = json_get(payload, "timeout");
    if (!t) return fallback;
    if (t->is_number()) return t->get<double>();
    if (t->is_string()) {
        std::string s = trim(t->get<std::string>());
        char* end = nullptr;
        double d = std::strtod(s.c_str(), &end);
        // Only a string parsed completely into a finite number is taken; "30s" or "" falls back to
        // the default.
        if (!s.empty() && end && *end == '\0' && std::isfinite(d)) return d;
    }
    return fallback;
}

bool persist_of(const Json& payload) {
    // The session is kept when either "persist" or "reuse_session" is true.
    return json_bool(payload, "persist") || json_bool(payload, "reuse_session");
}

} // namespace

OpResult run_command_action(const Json& payload) {
    ShellRequest req;
    req.command = text_field(payload, "command");
    // "cmd" is used only when "command" is blank after trimming.
    if (trim(req.command).empty()) req.command = text_field(payload, "cmd");
    const Json* cwd = json_get(payload, "cwd");
    req.cwd = cwd ? *cwd : Json("");
    req.timeout = timeout_of(payload, 90.0);
    req.details = true;
    req.session_id = trim(text_field(payload, "session_id"));
    req.persist = persist_of(payload);
    req.close_session = json_bool(payload, "close_session");
    return execute_shell_command_runtime(req);
}

OpResult run_python_action(const Json& payload) {
    PythonRequest req;
    // The first key whose value is not blank wins; if all are blank, code keeps the value of
    // "python_task".
    for (const char* key : {"code", "python_code", "python_task"}) {
        req.code = text_field(payload, key);
        if (!trim(req.code).empty()) break;
    }
    req.session_id = trim(text_field(payload, "session_id"));
    req.persist = persist_of(payload);
    req.close_session = json_bool(payload, "close_session");
    req.session_timeout = timeout_of(payload, 120.0);
    // Closing a session needs no code.
    if (trim(req.code).empty() && !req.close_session) return OpResult::failure("no code");
    return execute_python_runtime(req);
}

} // namespace dz::exec
