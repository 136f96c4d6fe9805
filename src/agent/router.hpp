#pragma once
// `ask_groq`: the one entry through which every event that wants the agent's decision reaches the models.
// Cheap answers first (local shortcuts), then the context bundle and the main prompt, then the multi-agent
// pipeline or one prompt through the chat call, then the local workflow, then a friendly error message.
#include "core/json.hpp"

#include <functional>
#include <string_view>

namespace dz::agent {

// Answers an action payload; raises tasks::TaskCancelledError when the task was stopped.
Json ask_groq(std::string_view event_type, const Json& event_data);

// The orb's thinking feedback (start with a reason, stop); installed by the window module.
using ThinkingFeedback = std::function<void(bool active, std::string_view reason)>;
void set_thinking_feedback(ThinkingFeedback feedback); // nullptr: none

inline constexpr int ROUTER_MAX_ATTEMPTS = 3;
inline constexpr long long ROUTER_MAX_TOKENS = 1600;

} // namespace dz::agent
