#pragma once
// The provider file `apikey.json` beside the executable: defaults, normalisation of older formats and the
// legacy key file, the routing object, the active provider and model, materialised entries and setters.
#include "core/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dz::providers {

std::filesystem::path apikey_file_path();     // BASE/apikey.json (APIKEY_FILE)
std::filesystem::path legacy_groq_key_path(); // BASE/GroqAPIkey.txt

// The default routing object, and any routing value brought into its exact shape and bounds.
Json default_routing();
Json normalize_routing(const Json& raw);

// `ensure_apikey_file`: reads, normalises (older formats, legacy key file), saves when created or changed
// (mode 0600), registers every key as a secret and refreshes the active provider and model.
// Without `probe_local`, no local model server is probed: the file is then only created when missing, never
// rewritten, since the local models it lists are not known (a command-line action needs no model).
Json ensure_apikey_file(bool probe_local = true);

// `get_ai_routing_config`: the normalised routing object of the given (or freshly loaded) file.
Json get_ai_routing_config(const Json* file = nullptr);

// The provider chosen for the process: the file's `active_provider` when it has an entry and is
// chat-capable, else `groq` when it has an entry, else the first chat-capable entry.
std::string choose_active_provider(const Json& file);

// `get_active_provider_entry`: (provider name, materialised entry) of the active provider.
std::pair<std::string, Json> get_active_provider_entry(const Json* file = nullptr);

// `get_active_ai_runtime`: (active provider, its model), as last refreshed.
std::pair<std::string, std::string> get_active_ai_runtime();

// `materialize_provider_entry`: {company, api_key, api_keys, model, model_candidates, base_url}.
std::pair<std::string, Json> materialize_provider_entry(const std::string& provider, const Json& providers);

// `resolve_provider_model_candidates`: ordered model list, at most 14.
std::vector<std::string> resolve_provider_model_candidates(const std::string& provider,
                                                           const Json& entry = Json::object());

// Setters used by the settings, the command line and the web API. They never raise.
struct OpMessage {
    bool ok = false;
    std::string message;
};
OpMessage set_active_ai_provider(const std::string& name);
OpMessage set_active_ai_model(const std::string& model);

struct ProviderKeyUpdate {
    std::string provider;
    Json key = ""; // one text, or a list of slot texts; replaces every slot
    bool make_active = true;
    std::optional<std::string> model;     // absent: unchanged (an empty text clears it)
    std::optional<Json> model_candidates; // absent: rebuilt from the entry
    std::optional<std::string> base_url;  // absent: unchanged
};
OpMessage set_provider_api_key(const ProviderKeyUpdate& update);

// Replaces `routing` with the normalised form of `routing` and saves (the advanced settings' path).
Json set_ai_routing_config(const Json& routing);

} // namespace dz::providers
