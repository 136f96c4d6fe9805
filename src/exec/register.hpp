#pragma once

namespace dz::exec {

// Registers the `command`/`shell`/`cmd` and `python`/`task` handlers, the helpers `run_shell`,
// `run_shell_session` and `run_python_session`, and the runtime fields "command_sessions" and
// "python_sessions".
void register_exec();

} // namespace dz::exec
