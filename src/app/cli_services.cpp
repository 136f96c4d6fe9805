#include "app/cli_services.hpp"

#include "pipeline/conversation.hpp"
#include "providers/local_detection.hpp"
#include "providers/provider_config.hpp"
#include "providers/provider_table.hpp"

namespace dz::app {

namespace {

CliServices default_services() {
    CliServices s;
    s.run_prompt = [](const std::string& prompt, bool execute) {
        // A prompt needs the local model servers' state (the execution brief lists their models, the chat
        // call their candidates): probed before the request starts, not in the middle of one of its stages.
        providers::detect_local_chat_providers(false);
        return pipeline::process_remote_chat_message(prompt, "cli", "cli_chat", execute);
    };
    s.select_provider = [](const std::string& name) {
        const std::string provider = providers::normalize_provider_name(name);
        if (providers::is_chat_capable(provider)) providers::set_active_ai_provider(provider);
    };
    // Only a prompt needs a model; the run's chat call probes local servers when it needs them.
    s.ensure_config_files = [] { providers::ensure_apikey_file(false); };
    return s;
}

} // namespace

CliServices& cli_services() {
    static CliServices services = default_services();
    return services;
}

} // namespace dz::app
