// The chat call over real loopback HTTP: fallback between keys and providers, the errors that stop it,
// budget reductions, empty candidate lists, and local server detection.
#include "provider_test_env.hpp"

#include "providers/candidates.hpp"
#include "providers/health.hpp"
#include "providers/key_cooldown.hpp"
#include "providers/register.hpp"
#include "support/mock_chat_provider.hpp"
#include "tasks/task_store.hpp"

namespace dz::providers::test {
namespace {

using dz::testing::MockChatProvider;
using dz::testing::MockRule;

// Fixture for the fallback tests: every test talks to one mock chat server, and entry builds the
// provider file entries that point providers and their keys at it.
class ChatFallbackTest : public ProviderTest {
  protected:
    // Builds the mock's own entry for a provider and its keys. base_url is replaced only when base
    // is non-empty, so one provider can be aimed at a closed port while the others keep the mock's
    // address.
    Json entry(const std::string& provider, const std::vector<std::string>& keys,
               const std::string& base = "") {
        Json e = mock.apikey_entry(provider, keys);
        if (!base.empty()) e["base_url"] = base;
        return e;
    }
    // Holds the scripted rules and the recorded requests that each test checks after its calls.
    MockChatProvider mock;
};

// A 429 on the first groq key sends the next request to the second key of the same provider. The
// retry goes out with a smaller budget: temperature 0.3 becomes 0.2 and max_tokens 1600 becomes
// 900.
TEST_F(ChatFallbackTest, RateLimitedKeyMovesToTheNextKey) {
    write_provider_file(
        provider_file("groq", Json{{"groq", entry("groq", {"gsk-first-0001", "gsk-second-0001"})}}));
    // times = 1 makes only the first request fail, so the second gets the mock's default "mock
    // reply".
    mock.script(MockRule{.status = 429, .body = R"({"error":{"message":"Rate limit reached"}})", .times = 1});
    ChatResult result = ai_chat("hello there");
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.text, "mock reply");
    auto requests = mock.chat_requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string first_key = MockChatProvider::request_key(requests[0]);
    const std::string second_key = MockChatProvider::request_key(requests[1]);
    EXPECT_NE(first_key, second_key);
    EXPECT_EQ(requests[0].json()->at("temperature"), 0.3);
    EXPECT_EQ(requests[0].json()->at("max_tokens"), 1600);
    EXPECT_EQ(requests[1].json()->at("temperature"), 0.2);
    EXPECT_EQ(requests[1].json()->at("max_tokens"), 900);
    ASSERT_EQ(result.attempts.size(), 2u);
    EXPECT_NE(result.attempts[0].error.find("groq HTTP 429"), std::string::npos);
    // The test clock has not moved, so the rate-limited key still has its whole 900-second
    // cool-down left, while the second key stays usable.
    EXPECT_FALSE(api_key_is_available("groq", first_key));
    EXPECT_DOUBLE_EQ(api_key_cooldown_remaining("groq", first_key), 900.0);
    EXPECT_TRUE(api_key_is_available("groq", second_key));
    EXPECT_EQ(count_logs("[AI_PROVIDER][fallback] groq/llama-3.3-70b-versatile#"), 1);
    // Six candidates and an attempt limit of six, so nothing is trimmed and no trim line is
    // logged.
    EXPECT_EQ(count_logs("[AI_PROVIDER][candidate_count] 6 attempt_limit=6"), 1);
    EXPECT_EQ(count_logs("[AI_PROVIDER][candidate_trim]"), 0);

    // A caller's own budget holds for every candidate.
    mock.clear_requests();
    // Moving 1000 seconds on passes the 900-second cool-down, so the first key is tried again and
    // takes the 429.
    clock->advance(1000);
    mock.script(MockRule{.status = 429, .body = "{}", .times = 1});
    ChatOptions options;
    // A caller's max_tokens of 500 is kept on the retry instead of being replaced by 900, though
    // the temperature still drops to 0.2.
    options.max_tokens = 500;
    ASSERT_TRUE(ai_chat("again", options).ok);
    requests = mock.chat_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].json()->at("max_tokens"), 500);
    EXPECT_EQ(requests[1].json()->at("temperature"), 0.2);
}

// A 404 is not an error that falls back. The call ends after one request even though a second groq
// key and an openai key are configured, and the result names that candidate.
TEST_F(ChatFallbackTest, NonFallbackErrorStopsAtTheFirstCandidate) {
    write_provider_file(
        provider_file("groq", Json{{"groq", entry("groq", {"gsk-first-0001", "gsk-second-0001"})},
                                   {"openai", entry("openai", {"sk-other-0001"})}}));
    mock.script(MockRule{.status = 404, .body = R"({"error":"model not found"})", .times = 1});
    ChatResult result = ai_chat("hello");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, R"(groq HTTP 404: {"error":"model not found"})");
    EXPECT_EQ(mock.chat_requests().size(), 1u);
    EXPECT_EQ(result.failed_provider, "groq");
    EXPECT_EQ(result.failed_model, "llama-3.3-70b-versatile");

    // With fallback off a rate limit stops at once too.
    mock.clear_requests();
    mock.script(MockRule{.status = 429, .body = "{}", .times = 1});
    ChatOptions options;
    // With provider fallback turned off, a 429 also ends the call after its first request.
    options.fallback_providers = false;
    result = ai_chat("hello", options);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(mock.chat_requests().size(), 1u);
}

// A refused connection falls back to the next provider. With per_provider_model_limit 1 the test
// expects exactly two attempts: openai once, then groq. The refused key then cools down for 300
// seconds.
TEST_F(ChatFallbackTest, ClosedPortAndStalledAnswerBothFallBack) {
    const std::string closed =
        "http://127.0.0.1:" + std::to_string(dz::testing::unused_loopback_port()) + "/v1";
    const Json routing{{"per_provider_model_limit", 1}};
    write_provider_file(provider_file(
        "openai",
        Json{{"openai", entry("openai", {"sk-down-0001"}, closed)}, {"groq", entry("groq", {"gsk-up-0001"})}},
        routing));
    ChatResult result = ai_chat("are you there");
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.provider, "groq");
    ASSERT_EQ(result.attempts.size(), 2u);
    EXPECT_NE(result.attempts[0].error.find("connection refused"), std::string::npos)
        << result.attempts[0].error;
    EXPECT_DOUBLE_EQ(api_key_cooldown_remaining("openai", "sk-down-0001"), 300.0);

    // A server that accepts the request and never answers in time.
    clock->advance(301);
    write_provider_file(provider_file(
        "openai",
        Json{{"openai", entry("openai", {"sk-slow-0001"})}, {"groq", entry("groq", {"gsk-up-0001"})}},
        routing));
    // The mock waits 4 seconds before answering this key, and the caller allows 1 second, so the
    // attempt times out and groq answers.
    mock.script(MockRule{.key = "sk-slow-0001", .delay_sec = 4.0});
    ChatOptions options;
    options.timeout_sec = 1.0;
    result = ai_chat("are you there", options);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.provider, "groq");
    ASSERT_EQ(result.attempts.size(), 2u);
    EXPECT_NE(result.attempts[0].error.find("timeout"), std::string::npos) << result.attempts[0].error;
    // The last successful provider and model are recorded. After register_providers, the agent
    // state snapshot's runtime section shows the same pair.
    EXPECT_EQ(last_ai_provider_used(),
              std::make_pair(std::string("groq"), std::string("llama-3.3-70b-versatile")));
    register_providers();
    const Json runtime = dz::tasks::get_agent_state_snapshot()["runtime"];
    EXPECT_EQ(runtime["last_ai_provider_used"], "groq");
    EXPECT_EQ(runtime["last_ai_model_used"], "llama-3.3-70b-versatile");
}

// A 402 that names an affordable token count is retried on the same candidate with that count.
// There are two requests even with provider_attempt_limit 1: 1200 is cut to 742, and the cut is
// logged.
TEST_F(ChatFallbackTest, AffordableBudgetIsRetriedThenExhausted) {
    write_provider_file(provider_file("openrouter",
                                      Json{{"openrouter", entry("openrouter", {"or-afford-0001"})}},
                                      Json{{"provider_attempt_limit", 1}}));
    mock.script(MockRule{
        .status = 402,
        .body =
            R"({"error":{"message":"This request requires more credits. You can only afford 742 tokens."}})",
        .times = 1});
    ChatResult result = ai_chat("budget");
    ASSERT_TRUE(result.ok) << result.error;
    auto requests = mock.chat_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].json()->at("max_tokens"), 1200);
    EXPECT_EQ(requests[1].json()->at("max_tokens"), 742);
    EXPECT_EQ(count_logs("[AI_PROVIDER][openrouter] reduce max_tokens 1200 -> 742"), 1);

    mock.clear_requests();
    // The rules are scripted 600, 800, 1000, so they answer 1000, 800, 600 in turn. The request at
    // 1200 is told 1000, the one at 1000 is told 800, and the one at 800 is told 600. The call
    // then ends after those three requests with the exhausted message.
    for (int n : {600, 800, 1000}) // later rules answer first
        mock.script(MockRule{.status = 402, .body = "can only afford " + std::to_string(n), .times = 1});
    result = ai_chat("budget");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "openrouter response budget exhausted");
    EXPECT_EQ(mock.chat_requests().size(), 3u);

    // A named number that is not smaller fails at once with the provider's text.
    clock->advance(301); // past the cool-down the exhausted budget started
    mock.clear_requests();
    // 2000 is not below the 1200 being asked for, so there is no reduced retry: one request, and
    // the error carries the provider's own text.
    mock.script(MockRule{.status = 402, .body = "can only afford 2000", .times = 1});
    result = ai_chat("budget");
    EXPECT_EQ(result.error, "openrouter HTTP 402: can only afford 2000");
    EXPECT_EQ(mock.chat_requests().size(), 1u);
}

// groq's only key is rate-limited on every request and openai answers 404. The failure names
// openai, the candidate that ended the call, and the attempts list keeps groq first.
TEST_F(ChatFallbackTest, FailureNamesTheCandidateThatEndedTheCall) {
    write_provider_file(provider_file(
        "groq",
        Json{{"groq", entry("groq", {"gsk-only-0001"})}, {"openai", entry("openai", {"sk-next-0001"})}},
        Json{{"per_provider_model_limit", 1}}));
    mock.script(MockRule{.key = "gsk-only-0001", .status = 429, .body = "{}"});
    mock.script(MockRule{.key = "sk-next-0001", .status = 404, .body = "no such model"});
    ChatResult result = ai_chat("who failed");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.failed_provider, "openai");
    EXPECT_EQ(result.error, "openai HTTP 404: no such model");
    ASSERT_EQ(result.attempts.size(), 2u);
    EXPECT_EQ(result.attempts[0].provider, "groq");
    // No candidate succeeded, so the last used provider stays empty.
    EXPECT_EQ(last_ai_provider_used().first, "");
}

// With a provider file that holds no keys there are no candidates at all. The error starts with
// the missing-key text naming the file, followed by a per-provider key list in which groq is
// starred and shows keys=0/0.
TEST_F(ChatFallbackTest, EmptyCandidateListSaysWhy) {
    const std::string file = apikey_file_path().string();
    ensure_apikey_file();
    ChatResult result = ai_chat("anyone");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(
        result.error.rfind("Groq API key is missing. Check " + file + ". Provider keys: - anthropic: ", 0),
        0u)
        << result.error;
    EXPECT_NE(result.error.find("; * groq: model=llama-3.3-70b-versatile, keys=0/0;"), std::string::npos);
    EXPECT_TRUE(result.attempts.empty());
    EXPECT_EQ(result.failed_provider, "");

    // Both keys exist but have failed, one with 429 and one with 401. Ten seconds later the
    // shortest wait is 890s, which matches the 900-second rate-limit cool-down minus 10. The error
    // then speaks of cooling down rather than a missing key or model.
    set_provider_api_key({.provider = "groq", .key = Json::array({"gsk-rest-0001", "gsk-rest-0002"})});
    record_provider_api_key_failure("groq", "gsk-rest-0001", "groq HTTP 429");
    record_provider_api_key_failure("groq", "gsk-rest-0002", "groq HTTP 401 unauthorized");
    clock->advance(10);
    result = ai_chat("anyone");
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("Groq keys are all cooling down"), std::string::npos) << result.error;
    EXPECT_NE(result.error.find("shortest wait 890s"), std::string::npos) << result.error;
    EXPECT_EQ(result.error.find("API key is missing"), std::string::npos);
    EXPECT_EQ(result.error.find("model is missing"), std::string::npos);

    // Making ollama active when no local server was detected gives its own explanation.
    ASSERT_TRUE(set_active_ai_provider("ollama").ok);
    result = ai_chat("anyone");
    EXPECT_NE(result.error.find("Ollama local server was not detected"), std::string::npos) << result.error;
}

// One detection root is an unused port and the other is the mock, which lists two models. Only
// ollama is reported; it is found at the mock's root, and its first listed model becomes the
// default.
TEST_F(ChatFallbackTest, LocalServersAreDetectedCachedAndPreferred) {
    mock.set_models({"qwen2.5:7b", "llama3.2:3b"});
    set_local_detection_roots(
        {"http://127.0.0.1:" + std::to_string(dz::testing::unused_loopback_port()) + "/v1", mock.root(),
         2.5});
    Json found = detect_local_chat_providers();
    ASSERT_TRUE(found.contains("ollama"));
    EXPECT_FALSE(found.contains("local_openai"));
    EXPECT_EQ(found["ollama"]["model"], "qwen2.5:7b");
    EXPECT_EQ(found["ollama"]["base_url"], mock.root());
    EXPECT_EQ(found["ollama"]["models"], Json::array({"qwen2.5:7b", "llama3.2:3b"}));

    // Counts the /api/tags requests the mock received, one for each detection that really probed.
    auto probes = [&] {
        int n = 0;
        for (const auto& r : mock.requests())
            n += r.path == "/api/tags";
        return n;
    };
    EXPECT_EQ(probes(), 1);
    detect_local_chat_providers();
    // At 11.9 seconds the cached answer is still used. Another 0.2 seconds makes 12.1, which
    // probes again, and passing true forces a probe regardless of the cache.
    clock->advance(11.9);
    detect_local_chat_providers();
    EXPECT_EQ(probes(), 1) << "cached for 12 seconds";
    clock->advance(0.2);
    detect_local_chat_providers();
    EXPECT_EQ(probes(), 2);
    detect_local_chat_providers(true);
    EXPECT_EQ(probes(), 3);

    // With prefer_local_models set, the preferred provider openai stays first. The detected ollama
    // models are written into the file as model_candidates, and the first local candidate follows
    // openai with the "__local__" key and the first detected model.
    write_provider_file(provider_file("openai", Json{{"openai", entry("openai", {"sk-pref-0001"})}},
                                      Json{{"prefer_local_models", true}}));
    Json file = ensure_apikey_file();
    EXPECT_EQ(file["providers"]["ollama"]["model_candidates"], Json::array({"qwen2.5:7b", "llama3.2:3b"}));
    auto list = iter_chat_provider_entries(&file);
    ASSERT_GE(list.size(), 3u);
    EXPECT_EQ(list[0].provider, "openai") << "the preferred provider still comes first";
    std::size_t first_local = 0;
    while (first_local < list.size() && list[first_local].provider == "openai")
        ++first_local;
    ASSERT_LT(first_local, list.size());
    EXPECT_EQ(list[first_local].provider, "ollama");
    EXPECT_EQ(list[first_local].api_key, "__local__");
    EXPECT_EQ(list[first_local].model, "qwen2.5:7b");

    // A chat with ollama active goes to the mock's /api/chat path with the detected model.
    ASSERT_TRUE(set_active_ai_provider("ollama").ok);
    ChatResult result = ai_chat("local please");
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.provider, "ollama");
    EXPECT_EQ(mock.chat_requests().back().path, "/api/chat");
    EXPECT_EQ(mock.chat_requests().back().json()->at("model"), "qwen2.5:7b");
}

// Three groq models times two keys, then two openrouter entries, then one deepseek entry make nine
// candidates. The keys vary inside each model, so the second groq model starts at index 2.
// deepseek is last, at index 8, with provider_rank 7.
TEST_F(ChatFallbackTest, DefaultOrderIsPreferredProviderThenPriority) {
    write_provider_file(provider_file("groq", Json{{"groq", entry("groq", {"g1-key-0001", "g2-key-0001"})},
                                                   {"deepseek", entry("deepseek", {"d-key-0001"})},
                                                   {"openrouter", entry("openrouter", {"o-key-0001"})}}));
    auto list = iter_chat_provider_entries();
    ASSERT_EQ(list.size(), 3u * 2 + 2 + 1);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(list[static_cast<std::size_t>(i)].provider, "groq");
    EXPECT_EQ(list[0].model, "llama-3.3-70b-versatile");
    EXPECT_EQ(list[2].model, "llama-3.1-8b-instant");
    EXPECT_EQ(list[6].provider, "openrouter");
    EXPECT_EQ(list[8].provider, "deepseek");
    EXPECT_EQ(list[8].provider_rank, 7);

    // Health reorders the models of one provider, never the providers.
    ChatCandidate bad = list[0];
    for (int i = 0; i < 3; ++i)
        record_provider_health("groq", bad, false, "groq HTTP 500", 1.0);
    list = iter_chat_provider_entries();
    EXPECT_EQ(list[0].provider, "groq");
    EXPECT_FALSE(list[0].model == bad.model && list[0].api_key == bad.api_key);
    EXPECT_EQ(list[6].provider, "openrouter");
}

// Three providers with two keys each all point at a closed port. provider_attempt_limit 2 trims
// the list to two attempts, which logs one trim and one fallback, and the error is the last
// refused connection.
TEST_F(ChatFallbackTest, AttemptLimitTrimsTheCall) {
    Json providers = Json::object();
    const std::string closed = "http://127.0.0.1:" + std::to_string(dz::testing::unused_loopback_port());
    for (const char* p : {"groq", "openai", "deepseek"})
        providers[p] = entry(p, {std::string(p) + "-key-0001", std::string(p) + "-key-0002"}, closed);
    write_provider_file(provider_file("groq", providers, Json{{"provider_attempt_limit", 2}}));
    ChatResult result = ai_chat("nobody listens");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.attempts.size(), 2u);
    EXPECT_NE(result.error.find("connection refused"), std::string::npos) << result.error;
    EXPECT_EQ(count_logs("[AI_PROVIDER][candidate_trim] trimmed_to=2"), 1);
    EXPECT_EQ(count_logs("[AI_PROVIDER][candidate_count] 2 attempt_limit=2"), 1);
    EXPECT_EQ(count_logs("[AI_PROVIDER][fallback]"), 1);
}

} // namespace
} // namespace dz::providers::test
