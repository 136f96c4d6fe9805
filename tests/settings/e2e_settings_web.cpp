// The advanced settings through the running agent's web console, with chat going to the mock provider.
#include "support/agent_process.hpp"
#include "support/mock_chat_provider.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

using dz::Json;
using dz::testing::AgentProcess;
using dz::testing::MockChatProvider;
using dz::testing::TempRuntime;

namespace {

const std::string kNewKey = "sk-e2e-fresh-openai-key-0001";

Json body_of(const httplib::Result& r) {
    return r ? Json::parse(r->body, nullptr, false) : Json();
}

Json openai_entry(const Json& payload) {
    for (const auto& p : payload["api_settings"]["providers"])
        if (p["provider"] == "openai") return p;
    return Json();
}

} // namespace

TEST(SettingsWeb, ANewProviderKeyIsMaskedAndUsedByTheNextChat) {
    TempRuntime rt;
    MockChatProvider mock;
    mock.set_default_text(R"({"type": "message", "message": "answered by the mock"})");
    rt.write(rt.base / "apikey.json",
             Json{{"active_provider", "openai"}, {"providers", {{"openai", mock.apikey_entry("openai", {})}}}}
                 .dump(2));
    AgentProcess agent(rt, dz::testing::unused_loopback_port());
    ASSERT_TRUE(agent.wait_ready()) << agent.output();
    httplib::Client c("127.0.0.1", agent.port());
    c.set_read_timeout(60, 0);

    Json apply = {{"name", "API_PROVIDER_CONFIG"},
                  {"value", {{"provider", "openai"}, {"api_keys", {kNewKey, "", ""}}}}};
    auto set = c.Post("/api/advanced_settings/apply", apply.dump(), "application/json");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->status, 200) << set->body;
    EXPECT_EQ(body_of(set)["message"], "openai configured with API key; now set as active provider");
    EXPECT_EQ(set->body.find(kNewKey), std::string::npos);

    auto read = c.Get("/api/advanced_settings");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->body.find(kNewKey), std::string::npos);
    Json openai = openai_entry(body_of(read)["payload"]);
    EXPECT_EQ(openai["api_keys"], Json({"__KEEP__", "", ""}));
    EXPECT_EQ(openai["api_key_slots"][0]["has_value"], true);

    // Sending the shown entry back keeps the key.
    auto again = c.Post("/api/advanced_settings/apply",
                        Json{{"name", "API_PROVIDER_CONFIG"}, {"value", openai}}.dump(), "application/json");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200) << again->body;

    auto chat = c.Post("/api/chat", Json{{"message", "write a short poem about autumn rain"}}.dump(),
                       "application/json");
    ASSERT_TRUE(chat);
    auto requests = mock.chat_requests();
    ASSERT_FALSE(requests.empty()) << chat->body;
    EXPECT_EQ(requests.back().header("authorization"), "Bearer " + kNewKey);

    auto logs = c.Get("/api/logs?limit=1200");
    ASSERT_TRUE(logs);
    EXPECT_EQ(logs->body.find(kNewKey), std::string::npos);
}

TEST(SettingsWeb, RefusalsAnswer400AndCrossSiteAppliesAreRefused) {
    TempRuntime rt;
    AgentProcess agent(rt, dz::testing::unused_loopback_port());
    ASSERT_TRUE(agent.wait_ready()) << agent.output();
    httplib::Client c("127.0.0.1", agent.port());
    c.set_read_timeout(30, 0);

    struct Case {
        Json body;
        int status;
        std::string error;
    } cases[] = {
        {Json{{"name", "  "}}, 400, "設定名稱為必填"},
        {Json{{"name", "CAMERA_AI_COOLDOWN"}, {"value", "abc"}}, 400,
         "CAMERA_AI_COOLDOWN update failed: invalid integer: 'abc'"},
        {Json{{"name", "SECURITY_POLICY_CONFIG"}, {"value", "open"}}, 400,
         "SECURITY_POLICY_CONFIG expects a JSON object"},
        {Json{{"name", "CAMERA_AI_COOLDOWN"}, {"value", -5}}, 200, ""},
    };
    for (const auto& k : cases) {
        auto r = c.Post("/api/advanced_settings/apply", k.body.dump(), "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status) << r->body;
        Json b = body_of(r);
        if (k.status == 400) {
            EXPECT_EQ(b["error"], k.error);
            if (k.error != "設定名稱為必填") {
                EXPECT_TRUE(b["payload"].is_object());
            }
        } else {
            EXPECT_EQ(b["message"], "CAMERA_AI_COOLDOWN = 0");
        }
    }

    httplib::Headers cross = {{"Origin", "https://evil.example"}};
    auto refused = c.Post("/api/advanced_settings/apply", cross,
                          Json{{"name", "MIC_MUTED"}, {"value", true}}.dump(), "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    Json payload = body_of(c.Get("/api/advanced_settings"))["payload"];
    int seen = 0;
    for (const auto& item : payload["constants"])
        if (item["name"] == "MIC_MUTED") {
            ++seen;
            EXPECT_EQ(item["value"], false);
        }
    EXPECT_EQ(seen, 1);
}

TEST(SettingsWeb, RemoteAndMcpSettingsAreSavedByTheirModules) {
    // The Telegram, channel and MCP files belong to other modules; an apply through the console reaches
    // them, the stored secrets stay out of every answer, and "__KEEP__" sent back keeps them.
    TempRuntime rt;
    AgentProcess agent(rt, dz::testing::unused_loopback_port());
    ASSERT_TRUE(agent.wait_ready()) << agent.output();
    httplib::Client c("127.0.0.1", agent.port());
    c.set_read_timeout(30, 0);
    const std::string token = "123456789:AAE2eTelegramTokenForSettings0001";
    const std::string hook = "https://hooks.example.test/services/T000/B000/secretpath0001";
    const std::string header = "Bearer mcp-e2e-secret-header-0001";
    struct Case {
        Json body;
        std::string file, secret;
    } cases[] = {
        {Json{{"name", "REMOTE_CONTROL_CONFIG"}, {"value", {{"bot_token", token}, {"enabled", false}}}},
         "telegram_remote.json", token},
        {Json{{"name", "REMOTE_CHANNELS_CONFIG"},
              {"value", {{"channels", {{"slack", {{"enabled", true}, {"webhook_url", hook}}}}}}}},
         "remote_channels.json", hook},
        {Json{{"name", "MCP_SERVERS_CONFIG"},
              {"value",
               {{"servers",
                 {{{"name", "docs"},
                   {"transport", "http"},
                   {"endpoint", "http://127.0.0.1:9/mcp"},
                   {"headers", {{"Authorization", header}}}}}}}}},
         "mcp_servers.json", header},
    };
    for (const auto& k : cases) {
        auto r = c.Post("/api/advanced_settings/apply", k.body.dump(), "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(r->body.find(k.secret), std::string::npos) << r->body;
        const std::string stored = rt.read(rt.data / k.file);
        EXPECT_NE(stored.find(k.secret), std::string::npos) << k.file << ": " << stored;
    }
    auto read = c.Get("/api/advanced_settings");
    ASSERT_TRUE(read);
    for (const auto& k : cases)
        EXPECT_EQ(read->body.find(k.secret), std::string::npos) << k.secret;

    // The bot token shown as "__KEEP__" and sent back stays stored.
    auto keep = c.Post("/api/advanced_settings/apply",
                       Json{{"name", "REMOTE_CONTROL_CONFIG"}, {"value", {{"bot_token", "__KEEP__"}}}}.dump(),
                       "application/json");
    ASSERT_TRUE(keep);
    EXPECT_EQ(keep->status, 200) << keep->body;
    EXPECT_NE(rt.read(rt.data / "telegram_remote.json").find(token), std::string::npos);
}
