#pragma once
// One attempt of the chat call: a provider narrowed to one model and one key, with its ranks.
#include "core/json.hpp"

#include <string>
#include <vector>

namespace dz::providers {

struct ChatCandidate {
    std::string provider;
    std::string company;
    std::string api_key; // one key, or "__local__" for a local server
    std::vector<std::string> api_keys;
    std::string model;
    std::vector<std::string> model_candidates;
    std::string base_url;
    int provider_rank = 0; // `_provider_rank`
    int model_rank = 0;    // `_model_rank`
    int key_rank = 0;      // `_key_rank`

    // The candidate as an object; the key appears only as its fingerprint tag.
    Json to_public_json() const;
};

} // namespace dz::providers
