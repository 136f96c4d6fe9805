#pragma once
// Provider keys as secrets: cleaning as stored, fingerprints for display, registration with the log's
// masking and scrubbing of every known key from texts that leave this module.
#include "core/json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace dz::providers {

// A key as stored: text trimmed, every U+FEFF removed; non-texts read as "".
std::string clean_key(const Json& value);

// `provider_key_id`: first 16 lower-case hex characters of SHA-256("{provider}:{key}").
std::string provider_key_id(std::string_view provider, std::string_view key);
// The fingerprint shown for a key: `local` for an empty key or the local marker.
std::string provider_key_tag(std::string_view provider, std::string_view key);

// Remembers a configured key (and registers it with the log masking). Empty keys and the local marker
// are ignored.
void register_provider_key(const std::string& key);
// Every registered key replaced by "***" (then the log's own masking applied).
std::string scrub_provider_keys(std::string text);

// `VIVI_ALLOW_ENV_PROVIDER_KEYS` is "1", "true", "yes" or "on" (trimmed, any case).
bool env_provider_keys_allowed();
// The non-empty values of the provider's environment key names, in order (registered as secrets).
std::vector<std::string> env_provider_keys(std::string_view provider);

} // namespace dz::providers
