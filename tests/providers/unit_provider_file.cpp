// The provider file: defaults, older formats, the legacy key file, routing bounds, setters, environment keys.
#include "provider_test_env.hpp"

#include "providers/provider_table.hpp"
#include "providers/setup_text.hpp"

#include <sys/stat.h>

#include <thread>

namespace dz::providers::test {
namespace {

using dz::testing::read_file;
using dz::testing::write_file;

// Returns the permission bits of the file, or −1 when stat fails.
int file_mode(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
}

// Reads the key file straight from disk, apart from ensure_apikey_file, so the tests can compare
// what was written with what was returned. A file that fails to parse yields a null Json.
Json saved_file() {
    return parse_json(read_file(apikey_file_path())).value_or(Json());
}

class ProviderFileTest : public ProviderTest {};

TEST_F(ProviderFileTest, MissingFileIsCreatedWithDefaultsAndSecretMode) {
    // A missing file is created with all nine providers, in order from local_openai to
    // browser_use, default routing and three empty groq slots, and with mode 0600.
    Json file = ensure_apikey_file();
    ASSERT_TRUE(fs::exists(apikey_file_path()));
    EXPECT_EQ(file_mode(apikey_file_path()), 0600);
    EXPECT_EQ(file["active_provider"], "groq");
    EXPECT_EQ(file["providers"].size(), 9u);
    std::vector<std::string> names;
    for (const auto& [name, entry] : file["providers"].items())
        names.push_back(name);
    EXPECT_EQ(names.front(), "local_openai");
    EXPECT_EQ(names.back(), "browser_use");
    EXPECT_EQ(file["routing"], default_routing());
    const Json& groq = file["providers"]["groq"];
    EXPECT_EQ(groq["api_keys"], Json::array({"", "", ""}));
    EXPECT_EQ(groq["model_candidates"][0], "llama-3.3-70b-versatile");
    EXPECT_EQ(groq["base_url"], "https://api.groq.com/openai/v1");
    EXPECT_EQ(get_active_ai_runtime(),
              std::make_pair(std::string("groq"), std::string("llama-3.3-70b-versatile")));
    EXPECT_EQ(saved_file(), file);

    // A later change keeps the mode for the file and its backup.
    ASSERT_TRUE(set_provider_api_key({.provider = "openai", .key = "sk-test-backup-0001"}).ok);
    EXPECT_EQ(file_mode(apikey_file_path()), 0600);
    fs::path bak = apikey_file_path();
    bak += ".bak";
    ASSERT_TRUE(fs::exists(bak));
    EXPECT_EQ(file_mode(bak), 0600);
}

TEST_F(ProviderFileTest, OlderFormatsAreNormalised) {
    struct Case {
        const char* name;
        Json given;
        std::string active;
        std::string provider;
        std::string api_key;
        Json slots;
        std::string first_model;
    };
    // The cases show which older forms are read. "company" and "apikey" are aliases. "Claude" maps
    // to anthropic. An entry without a name is dropped, leaving nine providers. Keys are trimmed
    // of spaces and a BOM and padded to three slots. Model lists given as text are split on commas
    // and newlines.
    const Case cases[] = {
        {"single provider object", Json{{"company", "OpenAI"}, {"apikey", "sk-single-0001"}}, "openai",
         "openai", "sk-single-0001", Json::array({"sk-single-0001", "", ""}), "gpt-4.1-mini"},
        {"single provider with models text",
         Json{{"provider", "groq"}, {"api_key", "gsk-0001"}, {"model", "m1"}, {"models", "m2, m3\nm4"}},
         "groq", "groq", "gsk-0001", Json::array({"gsk-0001", "", ""}), "m1"},
        {"providers as array",
         Json{{"active_provider", "Claude"},
              {"providers", Json::array({Json{{"provider", "claude"}, {"apikey", "ak-0001"}},
                                         Json{{"api_key", "nameless-key"}}})}},
         "anthropic", "anthropic", "ak-0001", Json::array({"ak-0001", "", ""}), "claude-3-5-sonnet-latest"},
        {"keys alias of one element is padded",
         Json{{"providers", Json{{"deepseek", Json{{"keys", Json::array({"ds-0001"})}}}}}}, "groq",
         "deepseek", "ds-0001", Json::array({"ds-0001", "", ""}), "deepseek-chat"},
        {"single key moves into empty slots",
         Json{{"providers", Json{{"openrouter", Json{{"api_key", " or-0001\xEF\xBB\xBF "}}}}}}, "groq",
         "openrouter", "or-0001", Json::array({"or-0001", "", ""}), "openai/gpt-4o-mini"},
        {"model candidates as text",
         Json{{"providers", Json{{"openai", Json{{"model", "gpt-x"}, {"model_candidates", "a,b\nc"}}}}}},
         "groq", "openai", "", Json::array({"", "", ""}), "gpt-x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_provider_file(c.given);
        Json file = ensure_apikey_file();
        EXPECT_EQ(file["active_provider"], c.active);
        EXPECT_EQ(file["providers"].size(), 9u);
        const Json& entry = file["providers"][c.provider];
        EXPECT_EQ(entry["api_key"], c.api_key);
        EXPECT_EQ(entry["api_keys"], c.slots);
        EXPECT_EQ(entry["model_candidates"][0], c.first_model);
        // Normalising must write its result back and be idempotent. A second pass that changed
        // anything would rewrite the file on every read.
        EXPECT_EQ(saved_file(), file) << "the normalised form is written back";
        EXPECT_EQ(ensure_apikey_file(), file) << "normalising twice changes nothing";
    }
    write_provider_file(
        Json{{"providers", Json{{"openai", Json{{"model", "gpt-x"}, {"model_candidates", "a,b\nc"}}}}}});
    Json candidates = ensure_apikey_file()["providers"]["openai"]["model_candidates"];
    // The explicit model leads, the text list follows in order, and openai's default candidates
    // are appended after them.
    EXPECT_EQ(candidates, Json::array({"gpt-x", "a", "b", "c", "gpt-4.1-mini", "gpt-4o-mini"}));
}

TEST_F(ProviderFileTest, RoutingValuesAreBroughtIntoBounds) {
    struct Case {
        Json given;
        const char* key;
        Json expected;
    };
    // Bounds traced: attempt limit 0 and "many" fall back to 6, and 99 is capped at 24. Key limit
    // −5 is raised to 1. Model limit 12 is capped at 8, and "x" gives 3. Negative or non-numeric
    // token caps become 0, and role names are trimmed and lowercased.
    const Case cases[] = {
        {Json{{"selection_mode", "ordered"}}, "selection_mode", "priority"},
        {Json{{"selection_mode", "Balanced_Random"}}, "selection_mode", "balanced_random"},
        {Json{{"selection_mode", "chaos"}}, "selection_mode", "priority"},
        {Json{{"provider_attempt_limit", 0}}, "provider_attempt_limit", 6},
        {Json{{"provider_attempt_limit", 99}}, "provider_attempt_limit", 24},
        {Json{{"provider_attempt_limit", "many"}}, "provider_attempt_limit", 6},
        {Json{{"per_provider_key_limit", -5}}, "per_provider_key_limit", 1},
        {Json{{"per_provider_model_limit", 12}}, "per_provider_model_limit", 8},
        {Json{{"per_provider_model_limit", "x"}}, "per_provider_model_limit", 3},
        {Json{{"global_token_cap", -40}}, "global_token_cap", 0},
        {Json{{"role_token_caps", Json{{" Planner ", 500}, {"repair", -3}, {"executor", "x"}}}},
         "role_token_caps", Json{{"planner", 500}, {"repair", 0}, {"executor", 0}}},
        {Json{{"mix_chat_providers", false}}, "mix_chat_providers", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.dump());
        EXPECT_EQ(normalize_routing(c.given)[c.key], c.expected);
    }
    // Reading a file with an out-of-range routing value saves the corrected value back to disk.
    write_provider_file(
        Json{{"providers", Json::object()}, {"routing", Json{{"selection_mode", "ordered"}}}});
    EXPECT_EQ(saved_file().is_null(), false);
    EXPECT_EQ(ensure_apikey_file()["routing"]["selection_mode"], "priority");
    EXPECT_EQ(saved_file()["routing"]["selection_mode"], "priority");
}

TEST_F(ProviderFileTest, LegacyGroqKeyFileFillsAnEmptyGroqEntryOnly) {
    // The legacy file's BOM, spaces and newline are stripped before the key fills the empty groq
    // slots.
    write_file(legacy_groq_key_path(), "\xEF\xBB\xBF  gsk-legacy-0001 \n");
    Json file = ensure_apikey_file();
    EXPECT_EQ(file["providers"]["groq"]["api_key"], "gsk-legacy-0001");
    EXPECT_EQ(file["providers"]["groq"]["api_keys"], Json::array({"gsk-legacy-0001", "", ""}));

    // Once groq has its own key, the legacy file no longer contributes anything.
    write_provider_file(
        Json{{"providers", Json{{"groq", Json{{"api_keys", Json::array({"gsk-own-0001"})}}}}}});
    file = ensure_apikey_file();
    EXPECT_EQ(file["providers"]["groq"]["api_keys"], Json::array({"gsk-own-0001", "", ""}));
}

TEST_F(ProviderFileTest, ActiveProviderThatCannotChatIsReplacedForTheProcessOnly) {
    // The file keeps browser_use as active, but get_active_ai_runtime falls back to groq because
    // browser_use cannot chat.
    write_provider_file(Json{{"active_provider", "browser_use"}, {"providers", Json::object()}});
    Json file = ensure_apikey_file();
    EXPECT_EQ(file["active_provider"], "browser_use");
    EXPECT_EQ(get_active_ai_runtime().first, "groq");
}

TEST_F(ProviderFileTest, SettersAnswerAndPersist) {
    ensure_apikey_file();
    struct Case {
        std::function<OpMessage()> call;
        bool ok;
        std::string message;
    };
    // The cases run in order on shared state. The model set after "claude" lands on anthropic
    // because anthropic was made active by the first case. The five-key list keeps its empty slot
    // in place and is trimmed. groq is given an empty key without becoming active.
    const Case cases[] = {
        {[] { return set_active_ai_provider("claude"); }, true, "AI_PROVIDER = anthropic"},
        {[] { return set_active_ai_provider("browser_use"); }, false,
         "provider is not chat-capable: browser_use"},
        {[] { return set_active_ai_provider("nobody"); }, false, "provider not found: nobody"},
        {[] { return set_active_ai_model("  "); }, false, "model cannot be empty"},
        {[] { return set_active_ai_model("claude-x"); }, true, "AI_MODEL(anthropic) = claude-x"},
        {[] { return set_provider_api_key({.provider = ""}); }, false, "provider cannot be empty"},
        {[] {
             return set_provider_api_key(
                 {.provider = "openai",
                  .key = Json::array({"k-one-0001", " k-two-0001", "", "k-four-0001", "k-five-0001"})});
         },
         true, "openai configured with API key; now set as active provider"},
        {[] { return set_provider_api_key({.provider = "groq", .key = "", .make_active = false}); }, true,
         "groq configured without API key"},
    };
    for (const auto& c : cases) {
        OpMessage m = c.call();
        EXPECT_EQ(m.ok, c.ok) << c.message;
        EXPECT_EQ(m.message, c.message);
    }
    Json file = saved_file();
    EXPECT_EQ(file["active_provider"], "openai");
    EXPECT_EQ(file["providers"]["anthropic"]["model"], "claude-x");
    EXPECT_EQ(file["providers"]["openai"]["api_keys"],
              Json::array({"k-one-0001", "k-two-0001", "", "k-four-0001", "k-five-0001"}));
    EXPECT_EQ(file["providers"]["openai"]["api_key"], "k-one-0001");
    EXPECT_EQ(file["providers"]["groq"]["api_keys"], Json::array({"", "", ""}));
    EXPECT_EQ(file["providers"]["groq"]["api_key"], "");
    EXPECT_EQ(get_active_ai_runtime().first, "openai");
}

TEST_F(ProviderFileTest, ConcurrentSettersLoseNothing) {
    ensure_apikey_file();
    const std::vector<std::string> names = {"groq",   "openai",     "anthropic",
                                            "gemini", "openrouter", "deepseek"};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Each thread writes only its own provider. Every provider ending on its round-4 key shows
        // that concurrent read-modify-write cycles on the one file lose no update.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round)
                set_provider_api_key({.provider = names[i],
                                      .key = "key-" + names[i] + "-" + std::to_string(round),
                                      .make_active = false});
        });
    }
    for (auto& t : threads)
        t.join();
    Json file = saved_file();
    for (const auto& name : names)
        EXPECT_EQ(file["providers"][name]["api_key"], "key-" + name + "-4") << name;
}

TEST_F(ProviderFileTest, EnvironmentKeysNeedTheSwitch) {
    ensure_apikey_file();
    // GOOGLE_API_KEY is read for the "google" entry only when the switch is on. Switch values are
    // trimmed and matched without case: " Yes " and "on" enable it, while unset, "0" and "maybe"
    // do not.
    setenv("GOOGLE_API_KEY", "env-google-0001", 1);
    struct Case {
        const char* allow; // nullptr: unset
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, ""}, {"0", ""}, {"maybe", ""}, {" Yes ", "env-google-0001"}, {"on", "env-google-0001"}};
    for (const auto& c : cases) {
        if (c.allow) {
            setenv("VIVI_ALLOW_ENV_PROVIDER_KEYS", c.allow, 1);
        } else {
            unsetenv("VIVI_ALLOW_ENV_PROVIDER_KEYS");
        }
        Json file = ensure_apikey_file();
        EXPECT_EQ(json_str(materialize_provider_entry("google", file["providers"]).second, "api_key"),
                  c.expected)
            << (c.allow ? c.allow : "unset");
    }
    // A key in the file wins over the environment.
    set_provider_api_key({.provider = "gemini", .key = "file-gemini-0001", .make_active = false});
    Json file = ensure_apikey_file();
    EXPECT_EQ(json_str(materialize_provider_entry("gemini", file["providers"]).second, "api_key"),
              "file-gemini-0001");
}

TEST_F(ProviderFileTest, SetupTextsNameModelAndAddress) {
    // The text names the current model and base URL from the provider's entry.
    EXPECT_EQ(provider_operation_text("groq"),
              "1. Create a Groq API key in the Groq console.\n"
              "2. Paste up to three keys into the slots below; DozuDE will randomly choose a filled slot.\n"
              "3. Current model: llama-3.3-70b-versatile\n4. Base URL: https://api.groq.com/openai/v1");
    // ollama has no fixed model, so its text shows "(auto-detect)". browser_use shows "-" as its
    // base URL, and an unknown name gets a generic first step.
    EXPECT_NE(provider_operation_text("ollama").find("3. Current model: (auto-detect)"), std::string::npos);
    EXPECT_EQ(provider_operation_text("browser_use").substr(0, 60),
              std::string("1. This provider is for browser automation, not normal chat.\n").substr(0, 60));
    EXPECT_NE(provider_operation_text("browser_use").find("4. Base URL: -"), std::string::npos);
    EXPECT_NE(provider_operation_text("mistral").find("1. Create an API key for mistral."),
              std::string::npos);
}

TEST_F(ProviderFileTest, AliasesNormaliseNames) {
    // Names are trimmed and lowercased, and spaced or branded forms map to internal names. Unknown
    // names such as "Mistral" are only lowercased.
    const std::pair<const char*, const char*> cases[] = {
        {" Open AI ", "openai"},       {"claude", "anthropic"},   {"Google AI", "gemini"},
        {"LM Studio", "local_openai"}, {"local", "local_openai"}, {"open router", "openrouter"},
        {"Mistral", "mistral"}};
    for (const auto& [typed, expected] : cases)
        EXPECT_EQ(normalize_provider_name(typed), expected) << typed;
}

} // namespace
} // namespace dz::providers::test
