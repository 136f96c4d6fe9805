#pragma once
// The "file" action: read, write, append, replace, list, exists, mkdir, delete (into the quarantine) and
// open, inside the places the user may write to.
#include "core/json.hpp"

namespace dz::exec {

// `execute_file_action_runtime`: with `details` a successful answer is the file result record
// ({"op", "path", "exists", ...}), otherwise the short text. Failures answer their message, except a
// failed "exists", which answers the same record or text as a found path.
OpResult execute_file_action_runtime(const Json& action, bool details);

} // namespace dz::exec
