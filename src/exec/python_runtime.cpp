/*
 * Routes a Python request. A close request ends a session. Any other code must first pass the
 * policy's Python analysis, then runs either in a named or persistent session or once in the
 * embedded interpreter.
 */
#include "exec/python_runtime.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "exec/analysis.hpp"
#include "exec/python_session.hpp"
#include "exec/sessions.hpp"
#include "python/interpreter.hpp"

#include <fmt/format.h>

namespace dz::exec {

OpResult execute_python_runtime(const PythonRequest& req) {
    // Closing needs no code and skips the analysis; a blank id means the default session.
    if (req.close_session)
        return close_process_session(SessionKind::python, trim(req.session_id).empty()
                                                              ? DEFAULT_PYTHON_SESSION
                                                              : trim(req.session_id));

    Verdict v = analyze_python(req.code);
    if (!v.allowed) {
        log_warn(fmt::format("[SECURITY_POLICY][python] {}", v.reason), "security");
        return OpResult::failure(v.reason);
    }

    // A non-blank session id alone is enough for a session run, even without persist.
    if (req.persist || !trim(req.session_id).empty())
        return execute_python_session_code(req.code, trim(req.session_id), req.session_timeout);

    python::RunOutcome run = python::run_code(req.code);
    if (!run.ok) {
        log_error(fmt::format("[PYTHON_RUNTIME][error] {}", run.error), "python");
        return OpResult::failure(run.error);
    }
    return OpResult::success(run.result);
}

} // namespace dz::exec
