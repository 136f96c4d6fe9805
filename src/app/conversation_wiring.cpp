/*
 * Registers the conversation pipeline, then hands the web console a chat hook that passes text,
 * source, event type and execute flag straight to it.
 */
#include "app/conversation_wiring.hpp"

#include "pipeline/conversation.hpp"
#include "pipeline/register.hpp"
#include "web/web_control.hpp"

namespace dz::app {

void wire_conversation() {
    pipeline::register_pipeline();
    web::set_chat_hook(
        [](const std::string& text, const std::string& source, const std::string& event_type, bool execute) {
            return pipeline::process_remote_chat_message(text, source, event_type, execute);
        });
}

} // namespace dz::app
