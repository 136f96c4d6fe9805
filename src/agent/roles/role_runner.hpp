#pragma once
// One model role run: a prompt through the chat call with the role's name and response budget, retried on
// rate limits, compacted once when too long, and abandoned at once when the provider is out of credits.
#include "core/json.hpp"

#include <optional>
#include <string_view>

namespace dz::agent {

// `role_budget_with_codex`: the role's base budget plus 250 for a "workflow" brief and 600 for a
// "deep_workflow" one.
long long role_budget_with_codex(std::string_view role_name, std::string_view brief_mode);

// `run_role_prompt`: (true, parsed JSON or the raw text when the answer holds no JSON) or
// (false, error text). Rate-limit waits go through dz::clock().sleep.
OpResult run_role_prompt(std::string_view role_name, std::string_view prompt, int retries = 2,
                         std::optional<long long> budget = std::nullopt);

} // namespace dz::agent
