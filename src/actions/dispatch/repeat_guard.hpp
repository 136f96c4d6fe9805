#pragma once
// The action repeat guard: an action whose signature already ran ACTION_REPEAT_LIMIT times within
// ACTION_REPEAT_WINDOW_SEC is refused. The history is a process-wide ring of the last
// ACTION_EXECUTION_HISTORY_SIZE recorded actions, in memory only.
#include "core/json.hpp"

#include <functional>
#include <string>

namespace dz::actions {

inline constexpr int ACTION_REPEAT_LIMIT = 3;
inline constexpr int ACTION_REPEAT_WINDOW_SEC = 90;
inline constexpr std::size_t ACTION_EXECUTION_HISTORY_SIZE = 80;

struct GuardDecision {
    bool allowed = true;
    // Guard information record: signature, count, limit, window_sec (only count 0 and an empty signature
    // for actions the guard skips). Its signature has secrets masked; it is shown and stored.
    Json info;
    std::string signature;        // the full signature the history compares
    std::string masked_signature; // the same with secrets masked, for log lines
};

// Counts and records the action under one lock, so two threads never both pass the limit; a refused
// attempt is not recorded.
GuardDecision check_action_guard(const Json& action);
std::string build_action_guard_signature(const Json& action);
// `get_action_guard_snapshot`: tracked (entries within the window), repeat_limit, window_sec.
Json get_action_guard_snapshot();
// "action blocked by guard: repeated {count} times within {window_sec}s"
std::string action_guard_message(const Json& info);

// Empties the history (tests; the running program never clears it).
void reset_action_guard();

} // namespace dz::actions
