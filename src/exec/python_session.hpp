#pragma once
// Python code in a persistent session: the bootstrap that a new interpreter runs, and the exchange that
// hands it code and reads its result lines back.
#include "core/json.hpp"
#include "exec/session.hpp"

#include <string>
#include <string_view>

namespace dz::exec {

// A Python string literal of the text on one line: every character outside printable ASCII is written as
// an escape of its code point, so line breaks fit on one line and non-BMP characters stay one character.
std::string python_literal(std::string_view text);

// Sends the bootstrap and waits up to `wait_sec` for "__VIVI_BOOTSTRAP_READY__" (any leading prompts
// allowed). Answers whether it arrived.
bool bootstrap_python_session(ManagedProcessSession& session, double wait_sec);

// `execute_python_session_code`: the Python session result record.
// {"session_id", "result", "output", "error", "ok", "persistent": true}
OpResult execute_python_session_code(const std::string& code, const std::string& session_id,
                                     double timeout_sec = 120.0);

} // namespace dz::exec
