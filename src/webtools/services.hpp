#pragma once
// What the web tools need from the chat providers, which sit on the same layer: the application builds
// them and hands them to register_webtools, whose handlers pass them down to each run. An unset member: a
// model call answers "no provider", image generation has no credentials.
#include "core/json.hpp"

#include <functional>
#include <string>

namespace dz::webtools {

struct ChatReply {
    bool ok = false;
    std::string text;  // the model's raw text
    std::string error; // why no model answered
};

// Credentials for the images API: {provider, api_key, base_url, model}, or an empty object when the
// provider (the payload's `provider`, else the active one) has no key.
using ImageCredentialSource = std::function<Json(const std::string& provider)>;
using ChatFunction = std::function<ChatReply(const std::string& prompt)>;

struct WebtoolsServices {
    ChatFunction chat;
    ImageCredentialSource image_credentials;
};

} // namespace dz::webtools
