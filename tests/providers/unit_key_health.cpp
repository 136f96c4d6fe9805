// Key cool-downs, health buckets and scores, key diagnostics and the AI runtime status, on a manual clock.
#include "provider_test_env.hpp"

#include "providers/candidates.hpp"
#include "providers/health.hpp"
#include "providers/key_cooldown.hpp"
#include "providers/key_diagnostics.hpp"
#include "providers/key_secrets.hpp"
#include "providers/runtime_status.hpp"

#include <functional>
#include <sys/stat.h>
#include <thread>

namespace dz::providers::test {
namespace {

class KeyHealthTest : public ProviderTest {};

// Builds a candidate with only provider, model, key and a loopback base URL. The health and score
// functions below read these fields.
ChatCandidate candidate(const std::string& provider, const std::string& model, const std::string& key) {
    ChatCandidate c;
    c.provider = provider;
    c.model = model;
    c.api_key = key;
    c.base_url = "http://127.0.0.1:9/v1";
    return c;
}

TEST_F(KeyHealthTest, FailureTextDecidesTheCooldown) {
    struct Case {
        const char* error;
        int seconds;
    };
    // The expected cool-downs fall into tiers: key rejections (401, 403) get 30 days, quota or
    // credit errors 1800 s, rate or size limits 900 s, and anything else 300 s.
    const Case cases[] = {
        {"groq HTTP 401: {\"error\": \"Invalid API Key\"}", 2592000},
        {"openai HTTP 403: forbidden", 2592000},
        {"openrouter HTTP 402: This request requires more credits", 1800},
        {"You exceeded your current quota", 1800},
        {"groq HTTP 429: rate limit reached", 900},
        {"Request too large for model", 900},
        {"groq HTTP 404: model not found", 300},
        {"timeout: no complete answer", 300},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(provider_key_cooldown_seconds(c.error), c.seconds) << c.error;
        // One key is reused for every case. Each iteration advances the clock through the whole
        // cool-down, so the key starts each case available. The checks at seconds−1 and at seconds
        // show that the key returns exactly when the wait ends.
        record_provider_api_key_failure("groq", "gsk-cool-0001", c.error);
        EXPECT_FALSE(api_key_is_available("groq", "gsk-cool-0001")) << c.error;
        clock->advance(c.seconds - 1);
        EXPECT_FALSE(api_key_is_available("groq", "gsk-cool-0001")) << c.error;
        clock->advance(1);
        EXPECT_TRUE(api_key_is_available("groq", "gsk-cool-0001")) << c.error;
    }
    // fail_count is 8 because one failure was recorded per case and no success was recorded
    // between them.
    Json entry = provider_key_runtime_entry("groq", "gsk-cool-0001");
    EXPECT_EQ(entry["fail_count"], 8);
    // One success clears the count, the cool-down and the last error, and stamps last_ok_at with
    // the manual clock's current time.
    record_provider_api_key_success("groq", "gsk-cool-0001");
    entry = provider_key_runtime_entry("groq", "gsk-cool-0001");
    EXPECT_EQ(entry["fail_count"], 0);
    EXPECT_EQ(entry["disabled_until"], 0);
    EXPECT_EQ(entry["last_error"], "");
    EXPECT_EQ(entry["last_ok_at"], clock->epoch_seconds());
    // An empty key is never reported as available.
    EXPECT_FALSE(api_key_is_available("groq", ""));

    // The state file holds fingerprints, never the key.
    std::string text = dz::testing::read_file(api_key_runtime_path());
    EXPECT_EQ(text.find("gsk-cool-0001"), std::string::npos);
    EXPECT_NE(text.find(provider_key_id("groq", "gsk-cool-0001")), std::string::npos);
}

TEST_F(KeyHealthTest, FingerprintIsTheDigestPrefix) {
    // SHA-256("groq:abc") starts with these 16 hex characters.
    EXPECT_EQ(provider_key_id("groq", "abc"), "0f4ef592b9339401");
    // The "__local__" key is tagged "local". The bucket id lowercases the provider, writes "-" for
    // an empty model and "local" for an empty key. The label keeps eight hex characters of the
    // fingerprint.
    EXPECT_EQ(provider_key_tag("groq", "__local__"), "local");
    EXPECT_EQ(provider_health_bucket_id("Groq", "", ""), "groq|-|local");
    EXPECT_EQ(provider_candidate_label("groq", "m", "abc"), "groq/m#0f4ef592");
}

TEST_F(KeyHealthTest, HealthBucketsAccumulateAndScore) {
    const ChatCandidate c = candidate("openai", "gpt-4.1-mini", "sk-health-0001");
    record_provider_health("openai", c, true, "", 2.0);
    record_provider_health("openai", c, true, "", 3.0);
    record_provider_health("openai", c, true, "", 0.0); // no duration: mean unchanged
    // Durations of 0 add no latency sample, so the mean is (2.0 + 3.0) / 2 = 2.5 over 2 samples,
    // while all four calls count toward success and failure totals and history.
    record_provider_health("openai", c, false, "openai HTTP 500: boom", 0.0);
    Json doc = ensure_provider_health_file();
    const Json& bucket = doc["providers"][provider_health_bucket_id("openai", c.model, c.api_key)];
    EXPECT_EQ(bucket["success_count"], 3);
    EXPECT_EQ(bucket["failure_count"], 1);
    EXPECT_EQ(bucket["consecutive_failures"], 1);
    EXPECT_EQ(bucket["latency_samples"], 2);
    EXPECT_DOUBLE_EQ(bucket["avg_latency_sec"].get<double>(), 2.5);
    EXPECT_EQ(bucket["last_error"], "openai HTTP 500: boom");
    EXPECT_EQ(bucket["is_local"], false);
    EXPECT_EQ(doc["history"].size(), 4u);

    // A recent failure costs 8; after 900 s it no longer does.
    EXPECT_NEAR(provider_candidate_score("openai", c, "", false), 6 - 1.2 - 5 - 2.5 - 8, 1e-9);
    // The expected scores are built as 2 per success, minus 1.2 per failure, 5 per consecutive
    // failure, the mean latency, and 8 for a failure in the last 900 s. Advancing exactly 900 s
    // removes that last term.
    clock->advance(900);
    EXPECT_NEAR(provider_candidate_score("openai", c, "", false), 6 - 1.2 - 5 - 2.5, 1e-9);
    record_provider_health("openai", c, true, "", 2.5);
    // 4 successes, 1 failure, no consecutive failures, mean 2.5: 8 - 1.2 - 2.5; preferred adds 14.
    EXPECT_NEAR(provider_candidate_score("openai", c, "openai", false), 8 - 1.2 - 2.5 + 14, 1e-9);
    const ChatCandidate local = candidate("ollama", "qwen", "__local__");
    // A local candidate with no history scores a flat 30.
    EXPECT_NEAR(provider_candidate_score("ollama", local, "", true), 30.0, 1e-9);

    // A latency of 5000 s is stored as 3600 in last_latency_sec.
    record_provider_health("openai", c, true, "", 5000);
    doc = ensure_provider_health_file();
    EXPECT_EQ(doc["providers"][provider_health_bucket_id("openai", c.model, c.api_key)]["last_latency_sec"],
              3600.0);
    // 130 more records leave history at its cap of 120 entries.
    for (int i = 0; i < 130; ++i)
        record_provider_health("groq", candidate("groq", "m", ""), true, "", 0.1);
    EXPECT_EQ(ensure_provider_health_file()["history"].size(), 120u);
    // With a limit of 1, the snapshot still counts both buckets but lists only one, the groq
    // bucket written last, and only the last 12 history entries.
    Json snapshot = provider_health_snapshot(1);
    EXPECT_EQ(snapshot["count"], 2);
    EXPECT_EQ(snapshot["providers"].size(), 1u);
    EXPECT_EQ(snapshot["providers"][0]["provider"], "groq");
    EXPECT_EQ(snapshot["history"].size(), 12u);
}

TEST_F(KeyHealthTest, EightThreadsRecordingLoseNothing) {
    // Each thread records 15 health events on one shared bucket and 15 key failures on its own
    // key. Lost updates would show up as a short total or a fail_count below 15.
    constexpr int kThreads = 8, kEach = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string key = "sk-thread-000" + std::to_string(t);
            for (int i = 0; i < kEach; ++i) {
                // i % 3 == 0 holds for i = 0, 3, 6, 9, 12, so five failures per thread, 40 in all.
                const bool ok = i % 3 != 0;
                record_provider_health("openai", candidate("openai", "shared-model", "sk-shared-0001"), ok,
                                       ok ? "" : "openai HTTP 500", 0.5);
                record_provider_api_key_failure("openai", key, "openai HTTP 429");
            }
        });
    }
    for (auto& th : threads)
        th.join();
    Json doc = ensure_provider_health_file();
    const Json& bucket =
        doc["providers"][provider_health_bucket_id("openai", "shared-model", "sk-shared-0001")];
    EXPECT_EQ(bucket["success_count"].get<int>() + bucket["failure_count"].get<int>(), kThreads * kEach);
    EXPECT_EQ(bucket["failure_count"], kThreads * 5);
    EXPECT_EQ(bucket["latency_samples"], kThreads * kEach);
    EXPECT_EQ(doc["history"].size(), 120u);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(provider_key_runtime_entry("openai", "sk-thread-000" + std::to_string(t))["fail_count"],
                  kEach);
}

TEST_F(KeyHealthTest, DiagnosticsLineCountsKeysAndShortestWait) {
    set_provider_api_key(
        {.provider = "groq", .key = Json::array({"gsk-a-0001", "gsk-b-0001", "gsk-c-0001"})});
    // Worked wait: a cools for 900 s and b for 1800 s. After 60 s, a has 840 s left, the shortest
    // wait. Only c is free, hence "keys=1/3, cooling=2(840s)".
    record_provider_api_key_failure("groq", "gsk-a-0001", "groq HTTP 429");       // 900 s
    record_provider_api_key_failure("groq", "gsk-b-0001", "groq HTTP 402 quota"); // 1800 s
    clock->advance(60);
    Json rows = collect_provider_key_diagnostics();
    // Nine rows are sorted by provider name, anthropic first and openrouter last. The formatted
    // line shows only the first eight, so openrouter is left out.
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[0]["provider"], "anthropic");
    EXPECT_EQ(rows[8]["provider"], "openrouter");
    std::string line = format_provider_key_diagnostics(rows);
    EXPECT_NE(line.find("* groq: model=llama-3.3-70b-versatile, keys=1/3, cooling=2(840s)"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("- browser_use: model=model-missing, keys=0/0"), std::string::npos) << line;
    EXPECT_EQ(line.find("openrouter"), std::string::npos) << "only eight rows are shown";
    EXPECT_NE(line.find("- ollama: model=model-missing, keys=0/0"), std::string::npos) << line;
}

TEST_F(KeyHealthTest, CooldownSkipsAKeyUnlessOverrideIsOn) {
    set_provider_api_key({.provider = "groq", .key = Json::array({"gsk-a-0001", "gsk-b-0001"})});
    Json file = ensure_apikey_file();
    // A 429 puts a into a 900 s cool-down, so only b remains a candidate.
    record_provider_api_key_failure("groq", "gsk-a-0001", "groq HTTP 429");
    auto keys = provider_key_candidates("groq", file["providers"]["groq"], &file["routing"]);
    EXPECT_EQ(keys, std::vector<std::string>{"gsk-b-0001"});

    clock->advance(100);
    // At t=100 s, b gets a 30-day cool-down, so every groq key is cooling. groq then drops out of
    // the candidate list, and one skip line is logged.
    record_provider_api_key_failure("groq", "gsk-b-0001", "groq HTTP 401 unauthorized");
    auto list = iter_chat_provider_entries();
    for (const auto& c : list)
        EXPECT_NE(c.provider, "groq");
    EXPECT_EQ(count_logs("[AI_PROVIDER][cooldown_skip] provider=groq all keys cooling down"), 1);

    Json routing = file["routing"];
    // With override on, the cooling keys come back ordered by remaining wait. a has 900 − 100 =
    // 800 s left and b 30 days, so a comes first, and the logged shortest wait is 800 s.
    routing["allow_cooldown_override"] = true;
    keys = provider_key_candidates("groq", file["providers"]["groq"], &routing);
    EXPECT_EQ(keys, (std::vector<std::string>{"gsk-a-0001", "gsk-b-0001"})) << "soonest first";
    EXPECT_EQ(
        count_logs("[AI_PROVIDER][cooldown_override] provider=groq all keys cooling down; retry shortest "
                   "wait=800s"),
        1);
}

TEST_F(KeyHealthTest, ErrorsAreClassified) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "unknown"},
        {"groq HTTP 401: Invalid API Key", "api_key"},
        {"openrouter HTTP 402: insufficient credits", "quota"},
        {"groq HTTP 429: Too Many Requests", "rate_limit"},
        {"timeout: no complete answer from http://127.0.0.1:1", "network"},
        {"connection refused: nobody home", "network"},
        {"The model `x` does not exist or was not found", "model"},
        {"openai HTTP 500: boom", "runtime"},
    };
    for (const auto& [text, category] : cases)
        EXPECT_EQ(classify_ai_error_message(text), category) << text;
}

TEST_F(KeyHealthTest, RuntimeStatusKeepsFailuresAndClearsTheLastOne) {
    set_provider_api_key({.provider = "groq", .key = "gsk-status-0001"});
    // The provider is given as "Groq" and the message contains the configured key. The summary
    // stores the provider lowercased, masks the key as "***", and attaches the key diagnostics
    // line.
    record_ai_runtime_error("groq HTTP 429: slow down, key gsk-status-0001", "Groq", "llama", "web_chat",
                            "hello");
    Json summary = get_ai_runtime_error_summary();
    EXPECT_EQ(summary["last_error"]["category"], "rate_limit");
    EXPECT_EQ(summary["last_error"]["provider"], "groq");
    EXPECT_EQ(summary["last_error"]["message"], "groq HTTP 429: slow down, key ***");
    EXPECT_NE(json_str(summary["last_error"], "provider_keys").find("* groq: model="), std::string::npos);
    EXPECT_EQ(count_logs("[AI_ERROR][summary] category=rate_limit provider=groq model=llama"), 1);

    // Clearing empties only the last error's message. The diagnostics line and the recent list
    // stay.
    clear_ai_runtime_error();
    Json status = ensure_ai_runtime_status_file();
    EXPECT_EQ(status["last_error"]["message"], "");
    EXPECT_NE(json_str(status["last_error"], "provider_keys"), "");
    ASSERT_EQ(status["recent"].size(), 1u);
    // 45 more errors leave 40 in the file and 8 in the summary. Each call logs a line, with "-"
    // for an empty provider and model.
    for (int i = 0; i < 45; ++i)
        record_ai_runtime_error("boom", "", "", "", "");
    EXPECT_EQ(ensure_ai_runtime_status_file()["recent"].size(), 40u);
    EXPECT_EQ(get_ai_runtime_error_summary()["recent"].size(), 8u);
    EXPECT_EQ(count_logs("category=runtime provider=- model=- message=boom"), 45);
}

TEST_F(KeyHealthTest, BucketsAndKeyStatesStayBoundedKeepingTheRecentAndTheCooling) {
    Json buckets = Json::object();
    // 250 buckets with updated_at 0..249 are trimmed to the 200 most recent, so models 0–49 are
    // dropped and 50–249 kept.
    for (int i = 0; i < 250; ++i)
        buckets["ollama|model-" + std::to_string(i) + "|local"] =
            Json{{"provider", "ollama"}, {"updated_at", i}};
    dz::testing::write_file(provider_health_path(),
                            Json{{"providers", buckets}, {"history", Json::array()}}.dump());
    Json health = ensure_provider_health_file();
    ASSERT_EQ(health["providers"].size(), 200u);
    EXPECT_FALSE(health["providers"].contains("ollama|model-49|local"));
    EXPECT_TRUE(health["providers"].contains("ollama|model-50|local"));
    EXPECT_TRUE(health["providers"].contains("ollama|model-249|local"));

    const double now = dz::clock().epoch_seconds();
    Json keys = Json::object();
    // Of 70 key states, the three still cooling (k0–k2) are kept regardless of age. The other 61
    // places go to the newest last_ok_at, k9..k69. That keeps 3 + 61 = 64 and drops k3..k8.
    for (int i = 0; i < 70; ++i)
        keys["k" + std::to_string(i)] = Json{{"last_ok_at", now - 1000 + i}, {"disabled_until", 0}};
    for (int i = 0; i < 3; ++i) // failed long ago with a 30-day cool-down still running
        keys["k" + std::to_string(i)]["disabled_until"] = now + 86400;
    dz::testing::write_file(api_key_runtime_path(), Json{{"providers", {{"groq", keys}}}}.dump());
    Json kept = load_api_key_runtime_state()["providers"]["groq"];
    ASSERT_EQ(kept.size(), 64u);
    for (const char* k : {"k0", "k1", "k2", "k69", "k9"})
        EXPECT_TRUE(kept.contains(k)) << k;
    for (const char* k : {"k3", "k8"})
        EXPECT_FALSE(kept.contains(k)) << k;
}

// The program writes its status files in their normal shape (a reader leaves them as they are), and a
// change made to them by hand or by another process counts at the next read.
TEST_F(KeyHealthTest, StatusFilesStayInShapeAndOutsideEditsCountAtTheNextRead) {
    // These calls make all three status files exist with real content before their layout is
    // checked.
    const ChatCandidate c = candidate("openai", "gpt-4.1-mini", "sk-shape-0001");
    record_provider_health("openai", c, true, "", 1.5);
    record_provider_health("openai", c, false, "openai HTTP 500: boom", 0.0);
    record_provider_api_key_failure("openai", c.api_key, "openai HTTP 429");
    record_provider_api_key_success("openai", c.api_key);
    record_ai_runtime_error("boom", "openai", "gpt-4.1-mini", "web_chat", "hi");
    clear_ai_runtime_error();
    struct File {
        std::filesystem::path path;
        std::function<Json()> ensure;
    } files[] = {
        {provider_health_path(), [] { return ensure_provider_health_file(); }},
        {ai_runtime_status_path(), [] { return ensure_ai_runtime_status_file(); }},
        {api_key_runtime_path(), [] { return load_api_key_runtime_state(); }},
    };
    for (const auto& f : files) {
        // The same document in another layout, so that it is read and judged afresh.
        const std::string before = Json::parse(dz::testing::read_file(f.path)).dump(4);
        dz::testing::write_file(f.path, before);
        struct stat st_before {};
        ASSERT_EQ(::stat(f.path.c_str(), &st_before), 0);
        EXPECT_EQ(f.ensure(), Json::parse(before)) << f.path;
        struct stat st_after {};
        ASSERT_EQ(::stat(f.path.c_str(), &st_after), 0);
        EXPECT_EQ(st_after.st_ino, st_before.st_ino) << f.path << ": rewritten, so it was not in shape";
        EXPECT_EQ(dz::testing::read_file(f.path), before) << f.path;
    }

    // Edits by hand, right after the program's own writes and reads.
    Json health = Json::parse(dz::testing::read_file(provider_health_path()));
    // The edit to 40 successes must be used by the very next score: 80 − 1.2 − 5 − 1.5 − 8.
    health["providers"][provider_health_bucket_id("openai", c.model, c.api_key)]["success_count"] = 40;
    dz::testing::write_file(provider_health_path(), health.dump(2));
    // 40 successes, 1 failure, 1 consecutive failure, mean 1.5, a recent failure.
    EXPECT_NEAR(provider_candidate_score("openai", c, "", false), 80 - 1.2 - 5 - 1.5 - 8, 1e-9);
    EXPECT_EQ(ensure_provider_health_file(), health);

    Json status = Json::parse(dz::testing::read_file(ai_runtime_status_path()));
    status["last_error"]["message"] = "edited by hand";
    dz::testing::write_file(ai_runtime_status_path(), status.dump(2));
    EXPECT_EQ(get_ai_runtime_error_summary()["last_error"]["message"], "edited by hand");

    Json keys = Json::parse(dz::testing::read_file(api_key_runtime_path()));
    // Every stored key state gets disabled_until set 600 s ahead, so the remaining cool-down read
    // for this key must be 600 s.
    for (auto& [provider, states] : keys["providers"].items())
        for (auto& [fp, state] : states.items())
            state["disabled_until"] = dz::clock().epoch_seconds() + 600;
    dz::testing::write_file(api_key_runtime_path(), keys.dump(2));
    EXPECT_NEAR(api_key_cooldown_remaining("openai", c.api_key), 600.0, 1e-6);
}

} // namespace
} // namespace dz::providers::test
