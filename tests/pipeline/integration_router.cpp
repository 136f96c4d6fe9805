// The router over real loopback HTTP with the mock chat provider: retry waits through the injected clock,
// one compaction, quota exhaustion, the failing candidate named, and the single prompt's content.
#include "pipeline_test_env.hpp"

#include "agent/routing/router.hpp"
#include "core/activity.hpp"
#include "providers/key_cooldown.hpp"
#include "providers/runtime_status.hpp"

namespace dz::pipeline::test {
namespace {

using dz::testing::MockChatProvider;
using dz::testing::MockRule;

const Json kRequest{{"text", "write a short poem about the sea for my sister"}};

TEST_F(PipelineTest, ThreeRateLimitsWaitFourEightTwelveSeconds) {
    // One key per call, and a fresh one each time: a key that answered 429 rests.
    use_providers(
        Json{{"groq", mock.apikey_entry("groq", {"gsk-test-0001", "gsk-test-0002", "gsk-test-0003"})}},
        "groq", Json{{"provider_attempt_limit", 1}});
    tasks::start_agent_task(kRequest["text"].get<std::string>(), "cli", "cli_chat");
    mock.script(MockRule{.status = 429, .body = R"({"error":{"message":"Rate limit reached"}})"});
    Json answer = agent::ask_groq("cli_chat", kRequest);
    EXPECT_EQ(mock.chat_requests().size(), 3u);
    EXPECT_EQ(clock->sleeps(), (std::vector<double>{4, 8, 12}));
    EXPECT_EQ(count_logs("AI rate limit (groq), waiting 4 seconds"), 1);
    EXPECT_EQ(count_logs("AI rate limit (groq), waiting 12 seconds"), 1);
    EXPECT_EQ(answer["type"], "message");
    EXPECT_EQ(answer["ok"], false);
    const std::string message = answer["message"].get<std::string>();
    EXPECT_NE(message.find("rate-limited"), std::string::npos) << message;
    EXPECT_NE(message.find("\nProvider keys: "), std::string::npos) << message;
    // Every exit leaves the activity idle.
    EXPECT_NE(json_str(get_ai_activity(), "phase"), "retry_wait");
}

// Keys that are all resting are no rate limit to wait out: the router answers at once, with the wait.
TEST_F(PipelineTest, CoolingKeysAnswerAtOnceWithTheShortestWait) {
    providers::record_provider_api_key_failure("groq", "gsk-test-0001", "groq HTTP 429");
    clock->advance(324);
    Json answer = agent::ask_groq("cli_chat", kRequest);
    EXPECT_TRUE(clock->sleeps().empty());
    EXPECT_EQ(count_logs("AI rate limit"), 0);
    EXPECT_TRUE(mock.chat_requests().empty());
    EXPECT_EQ(answer["ok"], false);
    const std::string message = answer["message"].get<std::string>();
    EXPECT_EQ(message.find("rate-limited"), std::string::npos) << message;
    EXPECT_NE(message.find("shortest wait 576s"), std::string::npos) << message;
}

TEST_F(PipelineTest, ContextLengthCompactsOnceThenStops) {
    // Two keys: the provider rests a key after any failure, and the retry must still reach a model.
    use_providers(Json{{"groq", mock.apikey_entry("groq", {"gsk-test-0001", "gsk-test-0002"})}});
    tasks::start_agent_task(kRequest["text"].get<std::string>(), "cli", "cli_chat");
    mock.script(MockRule{.status = 400, .body = R"({"error":"maximum context length exceeded"})"});
    Json answer = agent::ask_groq("cli_chat", kRequest);
    auto requests = mock.chat_requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string first = MockChatProvider::request_prompt(requests[0]);
    const std::string second = MockChatProvider::request_prompt(requests[1]);
    EXPECT_NE(first, second);
    // Long lines keep their label and lose the tail of their value.
    for (const auto& line : split(second, '\n')) {
        const auto sep = line.find(": ");
        EXPECT_LE(cp_len(sep == std::string::npos ? line : line.substr(sep + 2)), 180u + 14u) << line;
    }
    EXPECT_EQ(count_logs("[ASK_AI][prompt_compact_retry]"), 1);
    Json summaries = trace_summaries();
    EXPECT_EQ(std::count(summaries.begin(), summaries.end(), Json("Prompt 太大，改用精簡上下文")), 1);
    EXPECT_TRUE(clock->sleeps().empty());
    EXPECT_EQ(answer["ok"], false);
}

TEST_F(PipelineTest, QuotaErrorLeavesAtOnceWithTheCreditsMessage) {
    mock.script(MockRule{.status = 402, .body = R"({"error":"requires more credits"})"});
    Json answer = agent::ask_groq("cli_chat", kRequest);
    EXPECT_TRUE(clock->sleeps().empty());
    EXPECT_EQ(count_logs("[ASK_AI][quota_exhausted]"), 1);
    const std::string message = answer["message"].get<std::string>();
    EXPECT_NE(message.find("out of credits"), std::string::npos) << message;
    EXPECT_NE(message.find("Provider keys: "), std::string::npos) << message;
    EXPECT_EQ(providers::get_ai_runtime_error_summary()["last_error"]["category"], "quota");
}

TEST_F(PipelineTest, RuntimeErrorNamesTheCandidateThatFailed) {
    use_providers(Json{{"groq", mock.apikey_entry("groq", {"gsk-test-0001"}, "llama-test")},
                       {"openai", mock.apikey_entry("openai", {"sk-open-0001"}, "gpt-test")}});
    mock.script(MockRule{.key = "gsk-test-0001", .status = 401, .body = R"({"error":"invalid api key"})"});
    mock.script(MockRule{.key = "sk-open-0001", .status = 500, .body = R"({"error":"server exploded"})"});
    agent::ask_groq("cli_chat", kRequest);
    Json last = providers::get_ai_runtime_error_summary()["last_error"];
    EXPECT_EQ(last["provider"], "openai");
    EXPECT_EQ(last["model"], "gpt-test");
}

TEST_F(PipelineTest, PromptStatesTheMachineAndKeepsPlaceholdersInData) {
    mock.set_default_text("plain words, no JSON");
    // A request that itself contains a placeholder name is sent as typed, never expanded.
    Json answer = agent::ask_groq("cli_chat",
                                  Json{{"text", "explain what {event_data} and {memory} mean in a prompt"}});
    EXPECT_EQ(answer, (Json{{"type", "message"}, {"message", "plain words, no JSON"}}));
    auto requests = mock.chat_requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string prompt = MockChatProvider::request_prompt(requests[0]);
    EXPECT_EQ(prompt.rfind("You are DozuDE, the local automation brain.\nReturn valid JSON only.\n", 0), 0u);
    EXPECT_NE(prompt.find("Linux"), std::string::npos);
    EXPECT_NE(prompt.find("bash"), std::string::npos);
    EXPECT_NE(prompt.find("python3"), std::string::npos);
    EXPECT_EQ(prompt.find("cmd.exe"), std::string::npos);
    EXPECT_NE(prompt.find("explain what {event_data} and {memory} mean"), std::string::npos);
    EXPECT_NE(prompt.find("- event_type: cli_chat\n"), std::string::npos);
    EXPECT_NE(prompt.find("- codex_brief: {\"mode\": "), std::string::npos);
    EXPECT_EQ(requests[0].json()->at("max_tokens"), 1600);
}

// A request judged complex goes to the planner and executor roles, never to the single main prompt; the
// planner sees the request and the execution brief of the context bundle.
TEST_F(PipelineTest, ComplexRequestsGoThroughTheMultiAgentRoles) {
    const std::string target = (rt->work / "list.txt").string();
    const std::string request =
        "先整理資料，然後輸出一份清單並存檔到 " + target + "，最後再比較兩個版本的差異與流程";
    const Json command{{"type", "command"}, {"command", "printf list > '" + target + "'"}};
    script_role(
        PLANNER,
        R"({"summary": "write the list", "task_type": "simple", "plan": [{"id": "s1", "title": "Write"}]})");
    script_role(EXECUTOR, fenced(command));
    Json answer = agent::ask_groq("web_chat", Json{{"text", request}});
    EXPECT_EQ(answer["type"], "command") << answer.dump(2);
    EXPECT_EQ(answer["command"], command["command"]);
    const auto planner = requests_for(PLANNER);
    ASSERT_EQ(planner.size(), 1u);
    const std::string prompt = MockChatProvider::request_prompt(planner[0]);
    EXPECT_NE(prompt.find("Original user request:\n" + request + "\n"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("- codex_brief: {\"mode\": "), std::string::npos) << prompt;
    EXPECT_EQ(requests_for(EXECUTOR).size(), 1u);
    EXPECT_EQ(mock.chat_requests().size(), 2u);    // no single prompt besides the two roles
    EXPECT_FALSE(std::filesystem::exists(target)); // the router plans; it runs nothing
}

} // namespace
} // namespace dz::pipeline::test
