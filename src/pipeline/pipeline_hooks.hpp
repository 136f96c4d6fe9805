#pragma once
// The seam between the recovery supervisor and the conversation pipeline, installed at start-up.
#include "core/json.hpp"

#include <functional>
#include <string>

namespace dz::pipeline {

// The conversation pipeline as the recovery supervisor calls it: (text, source, event type, execute) ->
// the reply document. Set by the conversation pipeline when it registers.
using ConversationRunner =
    std::function<Json(const std::string&, const std::string&, const std::string&, bool)>;
void set_conversation_runner(ConversationRunner runner);
ConversationRunner conversation_runner();

} // namespace dz::pipeline
