#pragma once
// Fixed facts about the chat providers: defaults, model fallbacks, aliases, environment key names,
// priorities and response-token limits.
#include <string>
#include <string_view>
#include <vector>

namespace dz::providers {

struct ProviderDefaults {
    std::string name;
    std::string company;
    std::string model;    // empty: none (models come from detection)
    std::string base_url; // empty: none
};

// The built-in provider entries, in table order (the order of a freshly created provider file).
const std::vector<ProviderDefaults>& provider_defaults();
const ProviderDefaults* find_provider_defaults(std::string_view provider);

// The models tried in turn for `provider` (also each hosted provider's default `model_candidates`).
const std::vector<std::string>& provider_model_fallbacks(std::string_view provider);

// The chat providers, in the order they are tried after the preferred one (also the chat-capable set).
const std::vector<std::string>& fallback_provider_priority();

// The environment variables that may hold `provider`'s API key, in order of preference.
const std::vector<std::string>& env_key_candidates(std::string_view provider);

bool is_chat_capable(std::string_view provider);
bool is_local_provider(std::string_view provider);

// `normalize_provider_name`: trimmed, lower-cased, aliases applied; unknown names stay as they are.
std::string normalize_provider_name(std::string_view name);

// Marker key of a local server candidate.
inline constexpr std::string_view kLocalKeyMarker = "__local__";

inline constexpr double AI_API_TIMEOUT = 90.0;
// Local servers are probed with this time-out and the result is kept this long.
inline constexpr double LOCAL_PROBE_TIMEOUT = 2.5;
inline constexpr double LOCAL_DETECTION_TTL = 12.0;

// The answer length asked of a model in `role`, in tokens (unknown roles take the default's).
int role_response_token_budget(std::string_view role);
// The most answer tokens `provider` is asked for (unknown providers 1600).
int provider_response_token_cap(std::string_view provider);
// The fewest answer tokens `provider` is asked for.
int provider_min_response_tokens(std::string_view provider);

} // namespace dz::providers
