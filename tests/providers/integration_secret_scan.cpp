// Plants a key in every provider, drives calls that fail in ways that echo keys back, and then scans every
// file, log record, console line, status answer and reply for any of them.
#include "provider_test_env.hpp"

#include "providers/candidates.hpp"
#include "providers/health.hpp"
#include "providers/key_diagnostics.hpp"
#include "providers/runtime_status.hpp"
#include "support/mock_chat_provider.hpp"

#include <map>
#include <set>

namespace dz::providers::test {
namespace {

using dz::testing::MockChatProvider;
using dz::testing::MockRule;

// Uses ProviderTest as it is; the single test builds its own mock.
class SecretScanTest : public ProviderTest {};

TEST_F(SecretScanTest, PlantedKeysNeverLeaveTheProviderFile) {
    MockChatProvider mock;
    // One planted key per provider, plus an environment key and a legacy-file key added later.
    // Every text gathered below is searched for all eight.
    const std::map<std::string, std::string> keys = {
        {"groq", "PLANTED-groq-key-5b1f0c"},           {"openai", "PLANTED-openai-key-77a2de"},
        {"anthropic", "PLANTED-anthropic-key-c03e9a"}, {"gemini", "PLANTED-gemini-key-a9d4b2"},
        {"openrouter", "PLANTED-openrouter-key-1e6f"}, {"deepseek", "PLANTED-deepseek-key-4c8b"},
    };
    const std::string env_key = "PLANTED-env-deepseek-key-9f0e";
    const std::string legacy_key = "PLANTED-legacy-groq-key-2d7c";
    Json providers = Json::object();
    // Each provider points at the mock and lists its planted key followed by an empty one.
    for (const auto& [provider, key] : keys)
        providers[provider] =
            Json{{"base_url", mock.base_for(provider)}, {"api_keys", Json::array({key, ""})}};
    write_provider_file(provider_file("groq", providers, Json{{"provider_attempt_limit", 24}}));

    // Providers that echo the key back in their error answers, as real ones do.
    mock.script(MockRule{.key = keys.at("groq"),
                         .status = 401,
                         .body = "Incorrect API key provided: " + keys.at("groq") + "."});
    // Each scripted failure copies the planted key into the answer body, so any text built from
    // those bodies would carry the key.
    mock.script(MockRule{.key = keys.at("openrouter"),
                         .status = 429,
                         .body = "{\"error\": \"rate limit for key " + keys.at("openrouter") + "\"}"});
    mock.script(MockRule{
        .key = keys.at("openai"), .status = 503, .body = "service unavailable for " + keys.at("openai")});
    mock.script(
        MockRule{.key = keys.at("anthropic"), .status = 529, .body = "overloaded " + keys.at("anthropic")});
    mock.script(MockRule{.key = keys.at("gemini"),
                         .status = 400,
                         .body = "API key not valid: " + keys.at("gemini") + " (model missing)"});

    ::testing::internal::CaptureStderr();
    std::vector<std::string> answers;
    // Keeps the reply, the error, and every attempt's error and label from a call, for the scan.
    auto keep = [&](const ChatResult& r) {
        answers.push_back(r.text);
        answers.push_back(r.error);
        for (const auto& a : r.attempts)
            answers.push_back(a.error + " " + a.label);
    };
    keep(ai_chat("first round"));
    for (const char* active : {"openai", "anthropic", "gemini", "deepseek"}) {
        // Moves the clock 2592000 seconds plus one (30 days and a second) before each round, so
        // keys cooled down in earlier rounds can be tried again.
        clock->advance(2592000 + 1);
        ASSERT_TRUE(set_active_ai_provider(active).ok);
        keep(ai_chat(std::string("round for ") + active));
    }
    // An environment key and the legacy key file join the planted set.
    setenv("VIVI_ALLOW_ENV_PROVIDER_KEYS", "1", 1);
    setenv("DEEPSEEK_API_KEY", env_key.c_str(), 1);
    ASSERT_TRUE(set_provider_api_key({.provider = "deepseek", .key = "", .make_active = true}).ok);
    mock.script(MockRule{.key = env_key, .status = 401, .body = "bad key " + env_key});
    keep(ai_chat("env round"));
    // The legacy groq key file is written and groq is made active, so the next call sends that
    // key.
    dz::testing::write_file(legacy_groq_key_path(), legacy_key);
    ASSERT_TRUE(set_provider_api_key({.provider = "groq", .key = "", .make_active = true}).ok);
    ensure_apikey_file();
    mock.script(MockRule{.key = legacy_key, .status = 429, .body = "slow down " + legacy_key});
    keep(ai_chat("legacy round"));

    // A runtime error whose message and request both hold planted keys is recorded. Its summary is
    // kept both before and after clearing, along with the diagnostics, the health snapshot and
    // every candidate's public JSON.
    record_ai_runtime_error("groq HTTP 401: Incorrect API key provided: " + keys.at("groq"), "groq", "m",
                            "web_chat", "request mentioning " + keys.at("openai"));
    answers.push_back(get_ai_runtime_error_summary().dump());
    clear_ai_runtime_error();
    answers.push_back(get_ai_runtime_error_summary().dump());
    answers.push_back(provider_key_diagnostics_line());
    answers.push_back(collect_provider_key_diagnostics().dump());
    answers.push_back(provider_health_snapshot(60).dump());
    for (const auto& c : iter_chat_provider_entries())
        answers.push_back(c.to_public_json().dump());
    const std::string console = ::testing::internal::GetCapturedStderr();

    std::vector<std::string> planted{env_key, legacy_key};
    for (const auto& [provider, key] : keys)
        planted.push_back(key);
    // The calls really reached the providers with the keys (the scan would be empty otherwise).
    std::set<std::string> sent;
    for (const auto& r : mock.chat_requests())
        sent.insert(MockChatProvider::request_key(r));
    for (const auto& key : planted)
        EXPECT_TRUE(sent.count(key)) << "never sent: " << key;

    auto scan = [&](const std::string& where, const std::string& text) {
        for (const auto& key : planted)
            EXPECT_EQ(text.find(key), std::string::npos) << key << " found in " << where;
    };
    for (std::size_t i = 0; i < answers.size(); ++i)
        scan("answer " + std::to_string(i), answers[i]);
    scan("console", console);
    for (const auto& rec : dz::get_web_logs(1200))
        scan("log record", rec.dump());
    int scanned = 0;
    // Walks every regular file under the runtime root except the provider file, its backup and the
    // legacy key file.
    for (const auto& item : fs::recursive_directory_iterator(rt->root)) {
        if (!item.is_regular_file()) continue;
        const std::string name = item.path().filename().string();
        // The provider file and the legacy key file are where keys are configured.
        if (name == "apikey.json" || name == "apikey.json.bak" || name == "GroqAPIkey.txt") continue;
        scan(item.path().string(), dz::testing::read_file(item.path()));
        ++scanned;
    }
    // At least three files must be scanned, and the three state files named below must exist, so
    // the scan covered written state.
    EXPECT_GE(scanned, 3) << "state files were written";
    EXPECT_TRUE(fs::exists(rt->data / "api_key_runtime.json"));
    EXPECT_TRUE(fs::exists(rt->data / "provider_health.json"));
    EXPECT_TRUE(fs::exists(rt->data / "ai_runtime_status.json"));
}

} // namespace
} // namespace dz::providers::test
