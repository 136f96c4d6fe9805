#pragma once
// Detection of local model servers (an OpenAI-compatible server and Ollama), probed at two fixed roots and
// cached for 12 seconds.
#include "core/json.hpp"

#include <string>

namespace dz::providers {

// The probed roots. Always the table's addresses in production, never the configured ones; tests point
// them at their own loopback servers.
struct LocalRoots {
    std::string openai_root = "http://127.0.0.1:1234/v1";
    std::string ollama_root = "http://127.0.0.1:11434";
    double timeout_sec = 2.5;
};
void set_local_detection_roots(const LocalRoots& roots); // also forgets the cached round
LocalRoots local_detection_roots();
void reset_local_detection_cache();

// `detect_local_chat_providers`: map provider -> {provider, base_url, model, models (<= 12), available}.
// Only servers that answered are in it. Returns a copy of the cached map unless forced or stale.
Json detect_local_chat_providers(bool force = false);

// While one lives on a thread, detection there probes nothing: it answers the last round taken, however old,
// or that nothing was found.
class LocalProbesWithheld {
  public:
    LocalProbesWithheld();
    ~LocalProbesWithheld();
    LocalProbesWithheld(const LocalProbesWithheld&) = delete;
    LocalProbesWithheld& operator=(const LocalProbesWithheld&) = delete;
};

// The cached result of one provider (null when absent), probing when stale.
Json local_detection_result(const std::string& provider);

// When the cached round was taken (seconds since the epoch; 0 = never).
double local_detection_checked_at();

} // namespace dz::providers
