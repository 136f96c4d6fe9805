#include "app/remote_wiring.hpp"

#include "app/shutdown.hpp"
#include "app/startup.hpp"
#include "app/wiring.hpp"
#include "core/text.hpp"
#include "remote/register.hpp"
#include "remote/remote_channels.hpp"
#include "remote/telegram_bot.hpp"
#include "remote/telegram_settings.hpp"
#include "settings/advanced_settings.hpp"
#include "web/access.hpp"
#include "web/web_control.hpp"

#include <memory>

namespace dz::app {

namespace {

using web::HttpRequest;
using web::HttpResponse;

remote::TelegramBot& telegram_bot() {
    // Lives for the whole process: a long poll in flight at shutdown may outlast the stop request.
    static auto* bot = new remote::TelegramBot(telegram_services());
    return *bot;
}

// Pairing codes and chat ids are shown to the user of this machine only (never through a tunnel or to
// another host, whatever token the caller holds).
std::optional<HttpResponse> refuse_unless_local(const HttpRequest& req) {
    if (web::request_is_local(req.view)) return std::nullopt;
    return HttpResponse::json(Json{{"ok", false}, {"error", "only available on this machine"}}, 403);
}

void wire_pairing_routes() {
    web::register_route("GET", "/api/remote/telegram", [](const HttpRequest& req) {
        if (auto refused = refuse_unless_local(req)) return *refused;
        Json settings = remote::ensure_telegram_remote_file();
        return HttpResponse::json(
            Json{{"ok", true},
                 {"enabled", settings["enabled"]},
                 {"bot_token_masked", remote::mask_token(json_str(settings, "bot_token"))},
                 {"allowed_chat_id", settings["allowed_chat_id"]},
                 {"execute_actions", settings["execute_actions"]},
                 {"running", telegram_bot().running()},
                 {"pending_pairings", telegram_bot().pairing_view()}});
    });
    web::register_route("POST", "/api/remote/telegram/pair", [](const HttpRequest& req) {
        if (auto refused = refuse_unless_local(req)) return *refused;
        OpResult r = telegram_bot().confirm_pairing(json_str(req.view.body, "code"));
        return HttpResponse::json(Json{{"ok", r.ok}, {r.ok ? "message" : "error", r.result}},
                                  r.ok ? 200 : 400);
    });
}

// The remote-control and channel settings are saved by the module that owns their files.
void wire_remote_settings() {
    auto saved_by = [](OpResult (*save)(const Json&)) {
        return settings::SettingOwner{.save = [save](const Json& value) {
            OpResult r = save(value);
            return settings::SettingResult{r.ok, r.result.is_string() ? r.result.get<std::string>()
                                                                      : text_form(r.result)};
        }};
    };
    settings::register_setting_owner("REMOTE_CONTROL_CONFIG", saved_by(&remote::set_remote_control_config));
    settings::register_setting_owner("REMOTE_CHANNELS_CONFIG", saved_by(&remote::set_remote_channels_config));
}

} // namespace

void wire_remote() {
    remote::register_remote();
    wire_remote_settings();
    wire_pairing_routes();
    add_agent_worker("telegram remote loop", [] { telegram_bot().start(); });
    add_shutdown_step([] { telegram_bot().stop(); });
}

} // namespace dz::app
