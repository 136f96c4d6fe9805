#include "app/wiring.hpp"

#include "actions/dispatch/dispatcher.hpp"
#include "actions/dispatch/registry.hpp"
#include "actions/dispatch/safety_register.hpp"
#include "agent/routing/router.hpp"
#include "app/shutdown.hpp"
#include "core/text.hpp"
#include "pipeline/conversation.hpp"
#include "providers/chat.hpp"
#include "providers/provider_config.hpp"
#include "python/code_reader.hpp"
#include "python/helpers.hpp"
#include "security/policy.hpp"
#include "tasks/task_store.hpp"
#include "web/public_access.hpp"
#include "web/web_control.hpp"

namespace dz::app {

void install_module_hooks() {
    // Before every action the frame checks the policy's tool permissions and the repeat guard.
    actions::install_executor_hooks({
        .permission_gate = actions::policy_permission_gate,
        .repeat_guard_gate = actions::repeat_guard_gate,
    });
    // The policy decides typeless actions under the type the dispatcher would give them, and judges
    // Python code on the syntax tree the embedded interpreter reads.
    security::install_policy_hooks({
        .detect_action_type = actions::detect_action_type,
        .read_python_syntax = python::read_python_syntax,
    });
    // A helper offered to Python code that wraps a tool runs only while the policy's switch allows it.
    python::install_helper_hooks({.tool_check = [](std::string_view tool) {
        security::Decision d = security::is_tool_allowed(tool);
        return std::make_pair(d.allowed, d.reason);
    }});
    // The agent-state views read a final payload into actions the way the dispatcher does.
    tasks::install_agent_state_hooks({.read_final_payload = actions::extract_actions_payload});
    // The console's quit button asks for the app's orderly shutdown.
    web::install_web_hooks(
        {.shutdown = [](const std::string& reason) { return request_vivi_shutdown(reason); }});
}

webtools::WebtoolsServices webtools_services() {
    webtools::WebtoolsServices services;
    services.chat = [](const std::string& prompt) {
        providers::ChatResult r = providers::ai_chat(prompt);
        return webtools::ChatReply{r.ok, r.text, r.error};
    };
    // The key of the provider an image action names, else of the active one.
    services.image_credentials = [](const std::string& requested) {
        Json file = providers::ensure_apikey_file(false);
        const Json list = file.value("providers", Json::object());
        std::string provider = providers::normalize_provider_name(requested);
        Json entry;
        if (!provider.empty() && json_get(list, provider)) {
            entry = providers::materialize_provider_entry(provider, list).second;
        } else {
            auto active = providers::get_active_provider_entry(&file);
            provider = active.first;
            entry = active.second;
        }
        std::string key = json_str(entry, "api_key");
        if (key.empty()) return Json::object();
        std::string model = provider == "openai" ? "" : json_str(entry, "model");
        return Json{{"provider", provider},
                    {"api_key", key},
                    {"base_url", json_str(entry, "base_url")},
                    {"model", model.empty() ? "gpt-image-1" : model}};
    };
    return services;
}

scheduling::RequestRouter scheduling_router() {
    return [](std::string_view event_type, const Json& data) { return agent::ask_groq(event_type, data); };
}

remote::TelegramBotServices telegram_services() {
    return remote::TelegramBotServices{
        .chat =
            [](const std::string& prompt, bool execute) {
                return pipeline::process_remote_chat_message(prompt, "telegram", "telegram_chat", execute);
            },
        .provider_model = [] { return providers::get_active_ai_runtime(); },
        .web_url =
            [] {
                std::string url = trim(web::public_web_state().url);
                return url.empty() ? web::local_url() : url;
            },
    };
}

} // namespace dz::app
