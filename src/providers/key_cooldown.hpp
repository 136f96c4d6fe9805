#pragma once
// Key cool-downs: `api_key_runtime.json` remembers, per provider and key fingerprint, until when a key rests
// after a failure and how it last fared. Keys themselves are never stored here.
#include "core/json.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace dz::providers {

std::filesystem::path api_key_runtime_path();

// `provider_key_cooldown_seconds`: 30 days for authentication, 1800 s for credit, 900 s for rate limits,
// 300 s otherwise.
int provider_key_cooldown_seconds(std::string_view error_text);

// `load_api_key_runtime_state` / `save_api_key_runtime_state`: {providers: {provider: {fingerprint: state}}}.
Json load_api_key_runtime_state();
void save_api_key_runtime_state(const Json& state);

// `provider_key_runtime_entry`: the key's state, or an empty object when unknown.
Json provider_key_runtime_entry(std::string_view provider, std::string_view key);

// `api_key_is_available`: false for an empty key; else whether `disabled_until` is not later than now.
bool api_key_is_available(std::string_view provider, std::string_view key);
// Remaining cool-down in seconds (0 when usable).
double api_key_cooldown_remaining(std::string_view provider, std::string_view key);

// `record_provider_api_key_failure` / `record_provider_api_key_success` (empty keys ignored).
void record_provider_api_key_failure(std::string_view provider, std::string_view key, std::string_view error);
void record_provider_api_key_success(std::string_view provider, std::string_view key);

} // namespace dz::providers
