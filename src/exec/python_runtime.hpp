#pragma once
// Python code: in the embedded interpreter (one-shot), or in a persistent python3 session.
#include "core/json.hpp"

#include <string>

namespace dz::exec {

struct PythonRequest {
    std::string code;
    std::string session_id;
    bool persist = false;
    bool close_session = false;
    double session_timeout = 120.0; // seconds a session run may take
};

// `execute_python_runtime`: (true, result) / (false, error text) in process; the session result record
// in a session. TaskCancelledError from the code passes through.
OpResult execute_python_runtime(const PythonRequest& req);

} // namespace dz::exec
