/*
 * Builds the service bundles that lower modules take, each a set of lambdas that call into the
 * providers, the agent router, the conversation pipeline or the web layer. It also registers the
 * quit route. Nothing here keeps state; every lambda reads the current configuration when it is
 * called.
 */
#include "app/wiring.hpp"

#include "agent/routing/router.hpp"
#include "app/shutdown.hpp"
#include "core/text.hpp"
#include "pipeline/conversation.hpp"
#include "providers/chat.hpp"
#include "providers/provider_config.hpp"
#include "web/public_access.hpp"
#include "web/web_control.hpp"

namespace dz::app {

void register_quit_route() {
    // A repeated quit gets 409 with the "already requested" message; the local URL is sent either
    // way.
    web::register_route("POST", "/api/system/quit", [](const web::HttpRequest&) {
        auto [accepted, message] = request_vivi_shutdown("web advanced settings");
        return web::HttpResponse::json(
            Json{{"ok", accepted}, {"message", message}, {"local_url", web::local_url()}},
            accepted ? 200 : 409);
    });
}

webtools::WebtoolsServices webtools_services() {
    webtools::WebtoolsServices services;
    services.chat = [](const std::string& prompt) {
        providers::ChatResult r = providers::ai_chat(prompt);
        return webtools::ChatReply{r.ok, r.text, r.error};
    };
    // The key of the provider an image action names, else of the active one.
    services.image_credentials = [](const std::string& requested) {
        // If the requested name normalizes to a provider listed in the key file, that entry is
        // used; otherwise the active provider's entry and name are used.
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
        // An empty object means no usable key, and the caller gets no credentials.
        if (key.empty()) return Json::object();
        // Under "openai" the stored model is ignored, and every empty model becomes "gpt-image-1".
        // For example, an active provider with an empty model gives "gpt-image-1".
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
                // The execute flag is passed on unchanged, with "telegram" and "telegram_chat" as
                // the source labels.
                return pipeline::process_remote_chat_message(prompt, "telegram", "telegram_chat", execute);
            },
        .provider_model = [] { return providers::get_active_ai_runtime(); },
        .web_url =
            [] {
                // A blank public URL, after trimming, falls back to the local console address.
                std::string url = trim(web::public_web_state().url);
                return url.empty() ? web::local_url() : url;
            },
    };
}

} // namespace dz::app
