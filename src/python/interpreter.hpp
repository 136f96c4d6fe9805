#pragma once
// The embedded Python interpreter of the process (libpython3.11): started on first use only, shared by
// `python` actions and skill modules. Code runs on the caller's thread; the GIL is taken only for the
// run and released around every helper call back into C++.
#include "core/json.hpp"

#include <string>
#include <string_view>

namespace dz::python {

inline constexpr const char* SYSTEM_PYTHON = "/usr/bin/python3";
inline constexpr std::size_t PRINT_CAPTURE_LIMIT = 1 << 20; // bytes of printed text kept per run

struct RunOutcome {
    bool ok = false;
    Json result; // the value bound to `result`; else the printed text; else "ok"
    bool result_bound = false;
    std::string output; // what the code printed (stdout and stderr), UTF-8
    std::string error;  // the error text when not ok
};

// Runs `code` with one fresh dict as its globals and locals (so functions see top-level imports and
// definitions), holding the helper names of the registry. SystemExit is a failed run, never the end of
// the process. TaskCancelledError raised in the code (or by a helper it called) is rethrown as
// dz::tasks::TaskCancelledError. What the code printed also reaches the log ring.
RunOutcome run_code(std::string_view code);

void ensure_interpreter();  // starts the interpreter once
bool interpreter_started(); // without starting it

} // namespace dz::python
