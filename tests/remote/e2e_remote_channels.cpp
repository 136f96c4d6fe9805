// The running agent: ingest requests for each channel through its web console, `notify` actions reaching a
// recording server, and the Telegram bot's loop against the emulated Bot API with the mock chat provider.
#include "core/http.hpp"
#include "support/agent_process.hpp"
#include "support/mock_chat_provider.hpp"
#include "support/provider_env.hpp"
#include "support/telegram_emulator.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using dz::Json;
using dz::testing::AgentProcess;
using dz::testing::HttpServer;
using dz::testing::MockChatProvider;
using dz::testing::ScriptedAnswer;
using dz::testing::TempRuntime;

namespace {

// Written into web_security.json by the ingest test. The "wrong API token" rows send a different
// value in X-Vivi-Token.
const std::string kApiToken = "e2e-api-token-9f8e7d6c5b4a";
// Finding this exact text in the mock's recorded request shows that a channel message reached the
// chat provider unchanged.
const std::string kPrompt = "write a short poem about the sea for my sister";

// Builds a POST to url carrying body. headers is taken by value, so appending Content-Type leaves
// the caller's list as it was. The 120-second timeout leaves room for requests that run the
// conversation pipeline.
dz::http::Response send(const std::string& url, const std::string& body, dz::http::Headers headers = {},
                        const std::string& type = "application/json") {
    dz::http::Request req;
    req.method = "POST";
    req.url = url;
    headers.emplace_back("Content-Type", type);
    req.headers = std::move(headers);
    req.body = body;
    req.timeout_sec = 120;
    return dz::http::send(req);
}

// An empty or unparseable body yields an empty object. Lookups such as got[k] then compare null
// instead of failing to parse.
Json body_of(const dz::http::Response& r) {
    return dz::parse_json(r.body).value_or(Json::object());
}

// Each test writes its config files and then calls start(), which launches a separate agent
// process against the same runtime.
class RemoteE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        dz::testing::isolate_providers();
        // Chat requests with no scripted answer get this message-type JSON, so pipeline replies
        // contain "MOCK-REPLY sea poem".
        mock.set_default_text(Json{{"type", "message"}, {"message", "MOCK-REPLY sea poem"}}.dump());
        // Makes groq, answered by the mock, the active provider for the agent.
        rt.write(rt.base / "apikey.json",
                 Json{{"active_provider", "groq"},
                      {"providers", {{"groq", mock.apikey_entry("groq", {"gsk-remote-0001"})}}}}
                     .dump(2));
    }
    // Launches the agent on an unused loopback port and records a failure with the agent's output
    // if it never becomes ready. It then points base at that port for the request URLs.
    std::unique_ptr<AgentProcess> start() {
        auto agent = std::make_unique<AgentProcess>(rt, dz::testing::unused_loopback_port());
        EXPECT_TRUE(agent->wait_ready()) << agent->output();
        base = "http://127.0.0.1:" + std::to_string(agent->port());
        return agent;
    }
    TempRuntime rt;
    MockChatProvider mock;
    std::string base;
};

TEST_F(RemoteE2E, IngestChecksEachChannelThenRunsTheMessage) {
    rt.write(rt.data / "web_security.json", Json{{"api_token", kApiToken}}.dump());
    // discord and webhook require a secret, slack has none, and line is disabled although it has a
    // secret. The webhook channel also has execute_actions set to false.
    rt.write(rt.data / "remote_channels.json",
             Json{{"channels",
                   {{"discord", {{"enabled", true}, {"incoming_secret", "disc-secret-42"}}},
                    {"slack", {{"enabled", true}}},
                    {"line", {{"enabled", false}, {"incoming_secret", "line-secret"}}},
                    {"webhook",
                     {{"enabled", true}, {"incoming_secret", "hook-secret-7"}, {"execute_actions", false}}}}}}
                 .dump());
    auto agent = start();
    // 70 * 1024 = 71,680 bytes of message, enough to get the 413 "too large" answer below.
    const std::string big(70 * 1024, 'x');
    // The rows fix the order of checks. Line gets "not enabled" even with its correct secret.
    // "/Discord" fails on the secret rather than as an unknown channel. A body secret wrapped in
    // spaces is accepted. Another site's Origin is refused even with the right secret. With no
    // secret configured, slack follows the web API token rule, and a secret in the query does not
    // replace the token.
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        dz::http::Headers headers;
        std::string type;
        int status;
        Json expected; // the whole answer
    } cases[] = {
        {"unknown channel",
         "/api/remote_ingest/icq",
         "{}",
         {},
         "application/json",
         404,
         Json{{"ok", false}, {"error", "通道不存在"}}},
        {"disabled before any secret",
         "/api/remote_ingest/line",
         R"({"secret":"line-secret"})",
         {},
         "application/json",
         403,
         Json{{"ok", false}, {"error", "通道未啟用"}}},
        {"wrong secret",
         "/api/remote_ingest/discord",
         R"({"message":"x"})",
         {{"X-Vivi-Secret", "disc-secret-4"}},
         "application/json",
         403,
         Json{{"ok", false}, {"error", "secret 驗證失敗"}}},
        {"no secret",
         "/api/remote_ingest/Discord",
         R"({"message":"x"})",
         {},
         "application/json",
         403,
         Json{{"ok", false}, {"error", "secret 驗證失敗"}}},
        {"secret in header",
         "/api/remote_ingest/discord",
         "{}",
         {{"X-Vivi-Secret", "disc-secret-42"}},
         "application/json",
         200,
         Json{{"ok", true}, {"channel", "discord"}, {"message", "ready"}}},
        {"secret in query",
         "/api/remote_ingest/discord?secret=disc-secret-42",
         "",
         {},
         "application/json",
         200,
         Json{{"ok", true}, {"channel", "discord"}, {"message", "ready"}}},
        {"secret in body",
         "/api/remote_ingest/discord",
         R"({"incoming_secret":" disc-secret-42 "})",
         {},
         "application/json",
         200,
         Json{{"ok", true}, {"channel", "discord"}, {"message", "ready"}}},
        {"secret in a form",
         "/api/remote_ingest/webhook",
         "secret=hook-secret-7&note=1",
         {},
         "application/x-www-form-urlencoded",
         200,
         Json{{"ok", true}, {"channel", "webhook"}, {"message", "ready"}}},
        {"another site's page",
         "/api/remote_ingest/discord",
         "{}",
         {{"X-Vivi-Secret", "disc-secret-42"}, {"Origin", "https://evil.example"}},
         "application/json",
         403,
         Json{{"ok", false}, {"error", "cross-site request refused"}}},
        {"too large",
         "/api/remote_ingest/discord",
         Json{{"message", big}}.dump(),
         {{"X-Vivi-Secret", "disc-secret-42"}},
         "application/json",
         413,
         Json{{"ok", false}, {"error", "request body too large"}}},
        // Without a secret the channel is served only under the web API access rule.
        {"no secret, local caller",
         "/api/remote_ingest/slack",
         "{}",
         {},
         "application/json",
         200,
         Json{{"ok", true}, {"channel", "slack"}, {"message", "ready"}}},
        {"no secret, wrong API token",
         "/api/remote_ingest/slack",
         "{}",
         {{"X-Vivi-Token", "guess"}},
         "application/json",
         401,
         Json{{"ok", false}, {"error", "web api token invalid"}}},
        {"no secret, a secret offered instead",
         "/api/remote_ingest/slack?secret=anything",
         "{}",
         {{"X-Vivi-Token", "guess"}},
         "application/json",
         401,
         Json{{"ok", false}, {"error", "web api token invalid"}}},
    };
    // Only the keys listed in expected are compared. Other keys in the answer are not checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = send(base + c.path, c.body, c.headers, c.type);
        EXPECT_EQ(r.status, c.status) << r.body;
        Json got = body_of(r);
        // got is a copy, so got[k] on a missing key just yields null and the comparison fails.
        for (const auto& [k, v] : c.expected.items())
            EXPECT_EQ(got[k], v) << r.body;
    }
    // No row carried a message, so even the 200 "ready" answers only checked access and never
    // reached the provider.
    EXPECT_TRUE(mock.chat_requests().empty());

    // A message through a channel runs the conversation pipeline and answers its reply.
    auto r = send(base + "/api/remote_ingest/webhook",
                  "secret=hook-secret-7&message=" + dz::http::url_encode(kPrompt), {},
                  "application/x-www-form-urlencoded");
    // The webhook channel has execute_actions false, yet its message still gets the pipeline's
    // reply text.
    ASSERT_EQ(r.status, 200) << r.body;
    Json reply = body_of(r);
    EXPECT_NE(reply.value("text", "").find("MOCK-REPLY sea poem"), std::string::npos) << r.body;
    ASSERT_EQ(mock.chat_requests().size(), 1u);
    // The prompt was sent url-encoded in a form and must reach the provider decoded.
    EXPECT_NE(MockChatProvider::request_prompt(mock.chat_requests()[0]).find(kPrompt), std::string::npos);
}

TEST_F(RemoteE2E, NotifyActionsReachEveryChannel) {
    HttpServer peer;
    // Every POST gets a 200 answer. The /discord route answers 204 with an empty body, and
    // results[0] must still report ok.
    peer.on("POST", "*", ScriptedAnswer{200, "{}"});
    peer.on("POST", "/discord", ScriptedAnswer{204, ""});
    // Every enabled channel sends to the recording server. Line takes an api_base, so its push
    // path is appended to the server root.
    rt.write(rt.data / "remote_channels.json",
             Json{{"channels",
                   {{"discord", {{"enabled", true}, {"webhook_url", peer.url("/discord")}}},
                    {"slack", {{"enabled", true}, {"webhook_url", peer.url("/slack")}}},
                    {"line",
                     {{"enabled", true},
                      {"channel_access_token", "line-tok-5678"},
                      {"to", "U42"},
                      {"api_base", peer.url()}}},
                    {"webhook", {{"enabled", true}, {"outgoing_url", peer.url("/generic")}}}}}}
                 .dump());
    auto agent = start();
    // The non-ASCII text and the double quotes have to survive as a JSON string value in every
    // channel's body.
    const std::string text = "備份完成 ✓ \"done\"";
    auto r = send(base + "/api/agent_gui/run",
                  Json{{"payload", {{"type", "notify"}, {"notify", {{"message", text}}}}}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    Json out = body_of(r);
    ASSERT_TRUE(out["results"].is_array()) << r.body;
    EXPECT_EQ(out["results"][0]["ok"], true) << r.body;
    auto reqs = peer.requests();
    // There is one request per enabled channel, in the order discord, slack, line, webhook. Each
    // has its own body shape: content, text, the line push with a messages array, and text.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].path, "/discord");
    EXPECT_EQ(reqs[0].json(), (Json{{"content", text}}));
    EXPECT_EQ(reqs[1].path, "/slack");
    EXPECT_EQ(reqs[1].json(), (Json{{"text", text}}));
    EXPECT_EQ(reqs[2].path, "/v2/bot/message/push");
    // The line channel_access_token is sent as a Bearer authorization header.
    EXPECT_EQ(reqs[2].header("authorization"), "Bearer line-tok-5678");
    EXPECT_EQ(reqs[2].json(), (Json{{"to", "U42"}, {"messages", {{{"type", "text"}, {"text", text}}}}}));
    EXPECT_EQ(reqs[3].path, "/generic");
    EXPECT_EQ(reqs[3].json(), (Json{{"text", text}}));
    // Secrets stay out of the log, and the files are the owner's alone.
    std::string logs = dz::http::get(base + "/api/logs?limit=1200").body;
    // The line access token must not appear in the log records returned for limit=1200.
    EXPECT_EQ(logs.find("line-tok-5678"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat((rt.data / "remote_channels.json").c_str(), &st), 0);
    // Only the owner's read and write bits may be set on the channel file, with no group or other
    // access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RemoteE2E, TelegramChatIsPairedHereThenAnsweredThroughThePipeline) {
    dz::testing::TelegramEmulator emu;
    // Skips with the emulator's error when it could not be started.
    if (!emu.ok()) GTEST_SKIP() << emu.error();
    const std::string token = "4440001:AAE-e2e_bot_token";
    rt.write(rt.data / "telegram_remote.json",
             Json{{"enabled", true}, {"bot_token", token}, {"api_base", emu.api_base()}}.dump());
    auto agent = start();

    // Chat 3003 is not bound yet, so its first message gets back a single text carrying a pairing
    // code.
    ASSERT_TRUE(emu.user_says(token, 3003, "hello bot"));
    auto texts = emu.wait_bot_texts(token, 3003, 1, 30);
    ASSERT_EQ(texts.size(), 1u) << agent->output();
    // The agent's console view lists the pending pairing and masks the bot token, so the token's
    // inner part must not appear in it.
    Json view = body_of(dz::http::get(base + "/api/remote/telegram"));
    ASSERT_EQ(view["pending_pairings"].size(), 1u) << view.dump();
    EXPECT_EQ(view["pending_pairings"][0]["chat_id"], "3003");
    EXPECT_EQ(view["bot_token_masked"].get<std::string>().find("e2e_bot"), std::string::npos);
    const std::string code = view["pending_pairings"][0]["code"];
    // The code shown on this machine is the one sent to the chat.
    EXPECT_NE(texts[0].find(code), std::string::npos);

    // A code that was never issued is rejected with 400. The real code binds the chat, and the
    // chat receives one more text.
    auto wrong = send(base + "/api/remote/telegram/pair", Json{{"code", "12345"}}.dump());
    EXPECT_EQ(wrong.status, 400);
    auto paired = send(base + "/api/remote/telegram/pair", Json{{"code", code}}.dump());
    ASSERT_EQ(paired.status, 200) << paired.body;
    EXPECT_EQ(emu.wait_bot_texts(token, 3003, 1, 30).size(), 1u);

    // After binding, /ask sends the prompt through the pipeline. Exactly one chat request reaches
    // the mock, so the pairing messages never did.
    ASSERT_TRUE(emu.user_says(token, 3003, "/ask " + kPrompt));
    texts = emu.wait_bot_texts(token, 3003, 1, 60);
    ASSERT_EQ(texts.size(), 1u) << agent->output();
    EXPECT_NE(texts[0].find("MOCK-REPLY sea poem"), std::string::npos) << texts[0];
    ASSERT_EQ(mock.chat_requests().size(), 1u);
    // The secret part of the bot token must not show up in the agent's output.
    EXPECT_EQ(agent->output().find("AAE-e2e_bot_token"), std::string::npos);
}

} // namespace
