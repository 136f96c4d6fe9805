#pragma once
// The "run" action, the quick launcher: a shell command, else Python code, else a program with its
// arguments, else a file, folder, URL or program to open.
#include "core/json.hpp"

namespace dz::exec {

// The run fields: the "run" object with every other field of the action except "type" and "run" laid
// over it (a flat field wins).
Json merge_run_fields(const Json& action);

// `execute_run_runtime`.
OpResult execute_run_runtime(const Json& action);

} // namespace dz::exec
