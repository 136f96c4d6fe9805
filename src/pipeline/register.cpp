/*
 * Wires the pipeline into hook slots at start-up. The conversation runner forwards to
 * process_remote_chat_message, and the agent's prompt renderer and context bundle builder forward
 * to the router's functions. The renderer lambda reorders its arguments to match
 * render_main_prompt.
 */
#include "pipeline/register.hpp"

#include "agent/context_bundle.hpp"
#include "agent/main_prompt.hpp"
#include "agent/role_context_hooks.hpp"
#include "pipeline/conversation.hpp"
#include "pipeline/pipeline_hooks.hpp"

namespace dz::pipeline {

void register_pipeline() {
    set_conversation_runner(
        [](const std::string& text, const std::string& source, const std::string& event_type, bool execute) {
            return process_remote_chat_message(text, source, event_type, execute);
        });
    // The multi-agent roles build on the router's main prompt and context bundle.
    agent::set_main_prompt_renderer([](std::string_view event_type, const Json& bundle) {
        return agent::render_main_prompt(bundle, event_type);
    });
    agent::set_context_bundle_builder([](std::string_view event_type, const Json& data) {
        return agent::build_ai_context_bundle(event_type, data);
    });
}

} // namespace dz::pipeline
