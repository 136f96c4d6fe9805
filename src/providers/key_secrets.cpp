/*
 * Keeps provider API keys out of text that leaves the module and derives non-secret fingerprints
 * for them. register_provider_key adds each key once to a process-wide set, guarded by one mutex
 * and ordered longest first, and forwards only newly seen keys to the core secret registry.
 * scrub_provider_keys walks that same set under the same mutex before handing the text to the core
 * scrubber. Environment keys are looked up by the provider table's candidate names and are
 * registered as they are found.
 */
#include "providers/key_secrets.hpp"

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "providers/provider_table.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

namespace dz::providers {

namespace {

std::mutex& keys_mutex() {
    static std::mutex mu;
    return mu;
}

// Longest first, so that a key containing another key is replaced whole.
struct LongestFirst {
    bool operator()(const std::string& a, const std::string& b) const {
        // Keys of equal length fall back to lexical order, so two distinct keys of the same length
        // are both kept in the set.
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    }
};

std::set<std::string, LongestFirst>& known_keys() {
    static std::set<std::string, LongestFirst> keys;
    return keys;
}

// Shorter values are not plausible keys and would mangle ordinary text when scrubbed.
constexpr std::size_t kMinScrubLength = 4;

} // namespace

std::string clean_key(const Json& value) {
    if (!value.is_string()) return "";
    std::string text = replace_all(value.get<std::string>(), "\xEF\xBB\xBF", "");
    return trim(text);
}

std::string provider_key_id(std::string_view provider, std::string_view key) {
    // The provider name is part of the hashed text, so the same key configured under two providers
    // gets two different ids.
    return sha256_hex(std::string(provider) + ":" + std::string(key), 16);
}

std::string provider_key_tag(std::string_view provider, std::string_view key) {
    if (key.empty() || key == kLocalKeyMarker) return "local";
    return provider_key_id(provider, key);
}

void register_provider_key(const std::string& key) {
    if (key.empty() || key == kLocalKeyMarker) return;
    {
        std::lock_guard lock(keys_mutex());
        // A duplicate key returns here, so only its first registration reaches the core registry,
        // and that call is made after the lock is released.
        if (!known_keys().insert(key).second) return;
    }
    dz::register_secret(key);
}

std::string scrub_provider_keys(std::string text) {
    {
        std::lock_guard lock(keys_mutex());
        // Longest-first order matters when one key contains another. With "abcdef" and "abcd" both
        // registered, "abcdef" is replaced first and becomes "***" rather than "***ef". Keys
        // shorter than four characters are left to the core scrubber.
        for (const auto& key : known_keys())
            if (key.size() >= kMinScrubLength && text.find(key) != std::string::npos)
                text = replace_all(std::move(text), key, "***");
    }
    return dz::scrub_secrets(std::move(text));
}

bool env_provider_keys_allowed() {
    const char* raw = std::getenv("VIVI_ALLOW_ENV_PROVIDER_KEYS");
    if (!raw) return false;
    std::string v = to_lower(trim(raw));
    // Any other value, including an empty one, counts as not allowed.
    return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::vector<std::string> env_provider_keys(std::string_view provider) {
    std::vector<std::string> out;
    for (const auto& name : env_key_candidates(provider)) {
        const char* raw = std::getenv(name.c_str());
        if (!raw) continue;
        std::string key = clean_key(Json(std::string(raw)));
        // A value repeated under several candidate names is kept once, at its first position.
        if (key.empty() || std::find(out.begin(), out.end(), key) != out.end()) continue;
        register_provider_key(key);
        out.push_back(key);
    }
    return out;
}

} // namespace dz::providers
