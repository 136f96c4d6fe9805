#pragma once
// The web-side glue of the command and python actions: which fields they read and the checks that run
// before the executors.
#include "core/json.hpp"

#include <string>

namespace dz::exec {

// The command to run for a `command`/`shell`/`cmd` action: "command", else "cmd", trimmed; a bare
// "shutdown" becomes the system's power-off command.
std::string web_command_text(const Json& action);
// The code of a `python`/`task` action: "python_code", else "code", else "python_task"; empty when none.
std::string python_action_code(const Json& action);

OpResult run_command_action(const Json& action); // detailed record
OpResult run_python_action(const Json& action);

} // namespace dz::exec
