#pragma once
// Configuration files with a secret planted in every place that can hold one, and a stand-in for the
// owners of the remote-control and channel files (which save them as their module does).
#include "core/json.hpp"
#include "support/temp_runtime.hpp"

#include <string>
#include <vector>

namespace dz::testing {

// Every planted secret, each one unique text.
inline const std::vector<std::string> kPlantedSecrets = {
    "sk-openai-SLOT2-secret-0001",
    "gsk-groq-SLOT1-secret-0002",
    "gsk-groq-SLOT3-secret-0003",
    "123456:TELEGRAM-bot-secret-0004",
    "https://discord.test/api/webhooks/DISCORD-secret-0005",
    "discord-INCOMING-secret-0006",
    "https://hooks.slack.test/SLACK-secret-0007",
    "LINE-access-token-secret-0008",
    "line-INCOMING-secret-0009",
    "webhook-INCOMING-secret-0010",
    "https://out.test/hook?key=OUTGOING-secret-0011",
    "Bearer MCP-header-secret-0012",
    "MCP-env-secret-0013",
    "WEB-api-token-secret-0014-abcdefghijkl",
    "ESP-board-token-secret-0015",
    "Bearer ESP-header-secret-0016"};

inline void plant_secret_files(const TempRuntime& rt) {
    const auto& s = kPlantedSecrets;
    rt.write(rt.base / "apikey.json",
             Json{{"active_provider", "groq"},
                  {"providers",
                   {{"openai", {{"api_keys", {"", s[0], ""}}}}, {"groq", {{"api_keys", {s[1], "", s[2]}}}}}}}
                 .dump(2));
    rt.write(
        rt.data / "telegram_remote.json",
        Json{{"enabled", true}, {"bot_token", s[3]}, {"allowed_chat_id", "42"}, {"last_update_id", 7}}.dump(
            2));
    rt.write(rt.data / "remote_channels.json",
             Json{{"channels",
                   {{"telegram", {{"enabled", true}, {"token", s[3]}}},
                    {"discord", {{"enabled", true}, {"webhook_url", s[4]}, {"incoming_secret", s[5]}}},
                    {"slack", {{"webhook_url", s[6]}}},
                    {"line", {{"channel_access_token", s[7]}, {"to", "U1"}, {"secret", s[8]}}},
                    {"webhook", {{"incoming_secret", s[9]}, {"outgoing_url", s[10]}}}}}}
                 .dump(2));
    rt.write(rt.data / "mcp_servers.json", Json{{"servers",
                                                 {{{"name", "example"},
                                                   {"transport", "http"},
                                                   {"endpoint", "http://127.0.0.1:9/mcp"},
                                                   {"headers", {{"Authorization", s[11]}, {"X-Plain", ""}}},
                                                   {"env", {{"API_KEY", s[12]}}}}}}}
                                               .dump(2));
    rt.write(rt.data / "web_security.json", Json{{"enable_public_tunnel", false},
                                                 {"require_token_for_api", true},
                                                 {"allow_localhost_without_token", true},
                                                 {"api_token", s[13]}}
                                                .dump(2));
    rt.write(
        rt.data / "esp_devices.json",
        Json{{"esp32", {{"ip", "127.0.0.1"}, {"auth_token", s[14]}, {"headers", {{"Authorization", s[15]}}}}}}
            .dump(2));
}

} // namespace dz::testing
