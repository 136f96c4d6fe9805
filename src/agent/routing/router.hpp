#pragma once
// `ask_groq`: the one entry through which every event that wants the agent's decision reaches the models.
// Cheap answers first (local shortcuts), then the context bundle and the main prompt, then the multi-agent
// pipeline or one prompt through the chat call, then the local workflow, then a friendly error message.
#include "core/json.hpp"

#include <optional>
#include <string_view>

namespace dz::agent {

// What a request's words alone say about it, before any model: the friendly reply of a greeting, thanks,
// capability or status question, and whether it only asks for information.
struct RequestKind {
    std::optional<Json> friendly_reply;
    bool informational = false;
};
RequestKind classify_request(std::string_view request);

// Answers an action payload; raises tasks::TaskCancelledError when the task was stopped.
Json ask_groq(std::string_view event_type, const Json& event_data);
// The same for a request whose kind the caller already decided from the same request text.
Json ask_groq(std::string_view event_type, const Json& event_data, const RequestKind& kind);

inline constexpr int ROUTER_MAX_ATTEMPTS = 3;
inline constexpr long long ROUTER_MAX_TOKENS = 1600;

} // namespace dz::agent
