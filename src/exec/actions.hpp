#pragma once
// The handlers of the command and python actions. The dispatcher's frame has already applied the
// web-side rules (placeholder block, the bare "shutdown" rewrite, "no code") and resolved the fields:
// the payload holds "command", "cwd", "timeout" (command) or "code", "persist" (python), plus the
// session fields "session_id" and "close_session" as the action gave them.
#include "core/json.hpp"

namespace dz::exec {

OpResult run_command_action(const Json& payload); // the detailed command result record
OpResult run_python_action(const Json& payload);

} // namespace dz::exec
