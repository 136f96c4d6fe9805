#pragma once
// Provider health: `provider_health.json` keeps one bucket per (provider, model, key fingerprint) and the
// last 120 attempts; the bucket's score orders the models and keys of one provider.
#include "core/json.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace dz::providers {

struct ChatCandidate;

std::filesystem::path provider_health_path();

// `ensure_provider_health_file` / `save_provider_health_file`: {providers: {bucket id: bucket}, history:
// [...]}.
Json ensure_provider_health_file();
// The same document without a copy, shared with the JSON store's cache (it never changes).
std::shared_ptr<const Json> provider_health_document();
void save_provider_health_file(const Json& doc);

// `provider_health_bucket_id`: "{provider}|{model or -}|{fingerprint or local}".
std::string provider_health_bucket_id(std::string_view provider, std::string_view model,
                                      std::string_view key);
// `provider_candidate_label`: "{provider}/{model or -}#{local or first 8 of the fingerprint}".
std::string provider_candidate_label(std::string_view provider, std::string_view model, std::string_view key);

void record_provider_health(std::string_view provider, const ChatCandidate& candidate, bool ok,
                            std::string_view error, double duration_sec);

// `provider_candidate_score`. `health` may be a loaded health document (saves re-reading it per candidate).
double provider_candidate_score(std::string_view provider, const ChatCandidate& candidate,
                                std::string_view preferred_provider, bool prefer_local,
                                const Json* health = nullptr);

// `provider_health_snapshot`: {providers (best first, at most limit clamped to 1..60), history (last 12),
// count}.
Json provider_health_snapshot(int limit = 18);

} // namespace dz::providers
