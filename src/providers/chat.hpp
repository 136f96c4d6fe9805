#pragma once
// The chat call: one prompt, the ordered provider candidates, fallback on the errors that warrant it.
// Every model call of the system goes through `ai_chat`.
#include "core/json.hpp"
#include "providers/provider_table.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dz::providers {

// Request options; every field optional.
struct ChatOptions {
    std::string role_name = "default";   // default, planner, skill_writer, executor, repair
    std::optional<long long> max_tokens; // unset: the role's budget (900 for every candidate after the first)
    bool fallback_providers = true;      // whether later candidates may be tried
    std::optional<double> temperature;   // unset: 0.3 for the first candidate, 0.2 for later ones
    double timeout_sec = AI_API_TIMEOUT; // per provider request
};

// Options from a JSON object (as skills and the web API pass them); unreadable values read as unset.
ChatOptions chat_options_from_json(const Json& options);

// One candidate tried by a call. The key appears only as its fingerprint tag.
struct ChatAttempt {
    std::string provider;
    std::string model;
    std::string label; // "{provider}/{model}#{key tag}"
    bool ok = false;
    std::string error;
    double elapsed_sec = 0.0;
};

struct ChatResult {
    bool ok = false;
    std::string text;     // the model's raw text (may be empty or not JSON: that is the caller's business)
    std::string provider; // who answered
    std::string model;
    std::string error; // the text of the failure that ended the call (keys scrubbed)
    // The candidate whose error ended the call (empty when no candidate was tried), so callers never blame
    // an earlier or later one.
    std::string failed_provider;
    std::string failed_model;
    std::vector<ChatAttempt> attempts;
    explicit operator bool() const { return ok; }
};

// `ai_chat`
ChatResult ai_chat(std::string_view prompt, const ChatOptions& options = {});

// (provider, model) of the last successful call; empty before one.
std::pair<std::string, std::string> last_ai_provider_used();
void reset_last_ai_provider_used();

} // namespace dz::providers
