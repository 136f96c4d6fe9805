#pragma once
// `ask_groq`: the one entry through which every event that wants the agent's decision reaches the models.
// Cheap answers first (local shortcuts), then the context bundle and the main prompt, then the multi-agent
// pipeline or one prompt through the chat call, then a friendly error message.
#include "agent/local_shortcuts.hpp"
#include "core/json.hpp"

#include <string_view>

namespace dz::agent {

// Answers an action payload; raises tasks::TaskCancelledError when the task was stopped.
Json ask_groq(std::string_view event_type, const Json& event_data);
// The same for a request whose kind (greeting, informational) the caller already decided.
Json ask_groq(std::string_view event_type, const Json& event_data, const RequestKind& kind);

inline constexpr int ROUTER_MAX_ATTEMPTS = 3;
inline constexpr long long ROUTER_MAX_TOKENS = 1600;

} // namespace dz::agent
