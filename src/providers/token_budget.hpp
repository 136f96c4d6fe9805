#pragma once
// Response-token budgets: role budgets, provider caps, routing caps, long-prompt limits, and the reduced
// budget some providers name when they refuse ("can only afford N").
#include "core/json.hpp"

#include <optional>
#include <string_view>

namespace dz::providers {

struct ChatOptions;

// `estimate_text_tokens`: (code points + 3) / 4, at least 1; empty text is 0.
long long estimate_text_tokens(std::string_view text);

// `resolve_response_token_budget`. `routing` is the normalised routing object (role and global caps).
long long resolve_response_token_budget(std::string_view provider, std::string_view prompt,
                                        const ChatOptions& options, const Json& routing);

// `extract_affordable_token_limit`: a smaller budget, or nullopt.
std::optional<long long> extract_affordable_token_limit(std::string_view error, long long current,
                                                        long long minimum = 16);

} // namespace dz::providers
