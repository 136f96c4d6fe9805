#include "pipeline/register.hpp"

#include "pipeline/conversation.hpp"
#include "pipeline/pipeline_hooks.hpp"

namespace dz::pipeline {

void register_pipeline() {
    set_conversation_runner(
        [](const std::string& text, const std::string& source, const std::string& event_type, bool execute) {
            return process_remote_chat_message(text, source, event_type, execute);
        });
}

} // namespace dz::pipeline
