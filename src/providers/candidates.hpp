#pragma once
// The ordered candidate list the chat call walks: provider order by routing, then models and keys of each
// provider ordered by health, skipping keys that cool down.
#include "core/json.hpp"
#include "providers/candidate.hpp"

#include <string>
#include <vector>

namespace dz::providers {

// `provider_key_candidates`: ["__local__"] for a detected local server; the usable keys of a hosted
// provider in random order; when all cool down, none (or all, soonest first, with the override).
std::vector<std::string> provider_key_candidates(const std::string& provider, const Json& entry,
                                                 const Json* routing = nullptr);

// `iter_chat_provider_entries`: best first. `preferred` empty means the file's `active_provider`.
std::vector<ChatCandidate> iter_chat_provider_entries(const Json* file = nullptr,
                                                      const std::string& preferred = "");

} // namespace dz::providers
