#pragma once
// The session registries COMMAND_SESSIONS and PYTHON_SESSIONS (in memory only), guarded by
// PROCESS_SESSION_LOCK, which is held only to look up, create, remove or count sessions.
#include "core/json.hpp"
#include "exec/session.hpp"

#include <memory>
#include <string>

namespace dz::exec {

inline constexpr const char* DEFAULT_COMMAND_SESSION = "default";
inline constexpr const char* DEFAULT_PYTHON_SESSION = "default";

enum class SessionKind { shell, python };

// The running session for the id, or a new one (an ended child is replaced). Null with `error` set
// when the child cannot be started. Python sessions are answered once the bootstrap is ready (or after
// its wait ran out).
std::shared_ptr<ManagedProcessSession> get_or_create_session(SessionKind kind, const std::string& session_id,
                                                             std::string& error);

// `close_process_session`: {"session_id", "closed": true}, or "session_id required" /
// "session not found: {id}".
OpResult close_process_session(SessionKind kind, const std::string& session_id);

// `session_counts`: {"shell": n, "python": m}, counting sessions whose child still runs.
Json session_counts();

// Closes every session (shutdown, tests).
void close_all_sessions();

// Time the Python bootstrap may take before a new session is registered anyway (20 s).
void set_python_bootstrap_wait(double seconds);

} // namespace dz::exec
