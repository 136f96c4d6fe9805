// Token budgets, affordable limits, error-text tests, prompt compaction and user-facing failure texts.
#include "provider_test_env.hpp"

#include "core/text.hpp"
#include "providers/error_rules.hpp"
#include "providers/token_budget.hpp"

namespace dz::providers::test {
namespace {

class ChatRulesTest : public ProviderTest {};

// The expected values match counting code points divided by four and rounded up: 10 gives 3, 1
// gives 1, and eight CJK characters give 2 (their 24 UTF-8 bytes would give 6).
TEST_F(ChatRulesTest, TokenEstimateCountsCharacters) {
    EXPECT_EQ(estimate_text_tokens(""), 0);
    EXPECT_EQ(estimate_text_tokens("a"), 1);
    EXPECT_EQ(estimate_text_tokens("0123456789"), 3);
    EXPECT_EQ(estimate_text_tokens("你好你好你好你好"), 2) << "characters, not bytes";
}

TEST_F(ChatRulesTest, ResponseBudgetFollowsRoleProviderCapsAndPromptLength) {
    struct Case {
        const char* name;
        std::string provider;
        std::string role;
        std::optional<long long> max_tokens;
        Json routing;
        std::size_t prompt_chars;
        long long expected;
    };
    // The routing documents are built by editing the defaults, so each case changes exactly one
    // cap from the baseline.
    const Json none = default_routing();
    Json global = default_routing();
    global["global_token_cap"] = 500;
    Json role_cap = default_routing();
    role_cap["role_token_caps"] = Json{{"planner", 300}};
    // Traced cases: the role " Planner " is trimmed and lowercased before it matches the planner
    // cap of 300. An explicit 5000 on gemini is held to 1600. A request of 3 is raised to the
    // floor of 16. Prompts of 5000, 8000 and 12000 estimated tokens (4 characters each) lower
    // openai's default 1600 to 1100, 900 and 700.
    const Case cases[] = {
        {"planner on openrouter", "openrouter", "planner", std::nullopt, none, 10, 1100},
        {"skill writer hits provider cap", "openrouter", "skill_writer", std::nullopt, none, 10, 1200},
        {"global cap", "openrouter", "default", std::nullopt, global, 10, 500},
        {"role cap", "groq", " Planner ", std::nullopt, role_cap, 10, 300},
        {"role cap of another role", "groq", "executor", std::nullopt, role_cap, 10, 1800},
        {"unknown role", "openai", "poet", std::nullopt, none, 10, 1600},
        {"explicit budget", "openai", "default", 2000, none, 10, 2000},
        {"explicit budget above cap", "gemini", "default", 5000, none, 10, 1600},
        {"below the minimum", "openai", "default", 3, none, 10, 16},
        {"prompt of 5000 tokens", "openai", "default", std::nullopt, none, 20000, 1100},
        {"prompt of 8000 tokens", "openai", "default", std::nullopt, none, 32000, 900},
        {"prompt of 12000 tokens", "openai", "default", std::nullopt, none, 48000, 700},
        {"unknown provider", "mistral", "skill_writer", std::nullopt, none, 10, 1600},
    };
    for (const auto& c : cases) {
        ChatOptions options;
        options.role_name = c.role;
        options.max_tokens = c.max_tokens;
        EXPECT_EQ(
            resolve_response_token_budget(c.provider, std::string(c.prompt_chars, 'x'), options, c.routing),
            c.expected)
            << c.name;
    }
    // A max_tokens that is not a number still yields a budget of 1600, while an absent field
    // leaves max_tokens empty so the budget is worked out later.
    EXPECT_EQ(chat_options_from_json(Json{{"max_tokens", "lots"}}).max_tokens, 1600);
    EXPECT_EQ(chat_options_from_json(Json{{"max_tokens", 742}}).max_tokens, 742);
    EXPECT_FALSE(chat_options_from_json(Json::object()).max_tokens.has_value());
}

TEST_F(ChatRulesTest, AffordableLimitOnlyEverShrinks) {
    struct Case {
        const char* error;
        long long current;
        std::optional<long long> expected;
    };
    // A limit is returned only when it is smaller than the current one. A tiny offer of 3 is
    // raised to the floor of 16, which then counts as no change when the current limit is already
    // 16. The match ignores case and extra spaces. A number too large to parse gives no limit.
    const Case cases[] = {
        {"This request requires more credits. You can only afford 742 tokens.", 1200, 742},
        {"You can only AFFORD   742", 1200, 742},
        {"can only afford 2000 tokens", 1200, std::nullopt},
        {"can only afford 1200 tokens", 1200, std::nullopt},
        {"can only afford 3 tokens", 1200, 16},
        {"can only afford 3 tokens", 20, 16},
        {"can only afford 3 tokens", 16, std::nullopt},
        {"no number here", 1200, std::nullopt},
        {"afford 99999999999999999999999", 1200, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extract_affordable_token_limit(c.error, c.current), c.expected) << c.error;
}

TEST_F(ChatRulesTest, ErrorTextTests) {
    struct Case {
        const char* error;
        bool fallback;
        bool rate_limited;
        bool compact;
    };
    // The three tests are independent. A 402 counts as rate-limited and allows fallback. A 404 and
    // a 500 allow neither. A context-length 400 asks only for a compact retry. The bare "upstream
    // status 429" is rate-limited without allowing fallback.
    const Case cases[] = {
        {"groq HTTP 429: Too Many Requests", true, true, false},
        {"openrouter HTTP 402: requires more credits", true, true, false},
        {"timeout: no complete answer from http://127.0.0.1:1", true, false, false},
        {"connection refused: http://127.0.0.1:1 did not accept the connection", true, false, false},
        {"connection reset: http://127.0.0.1:1 closed the connection", true, false, false},
        {"anthropic HTTP 529: Overloaded", true, false, false},
        {"openai HTTP 401: invalid_api_key", true, false, false},
        {"groq HTTP 404: model not found", false, false, false},
        {"openai HTTP 400: maximum context length is 8192 tokens", false, false, true},
        {"openai HTTP 500: boom", false, false, false},
        {"upstream status 429", false, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(should_try_provider_fallback(c.error), c.fallback) << c.error;
        EXPECT_EQ(is_rate_limited_error(c.error), c.rate_limited) << c.error;
        EXPECT_EQ(should_retry_with_compact_prompt(c.error), c.compact) << c.error;
    }
}

TEST_F(ChatRulesTest, FriendlyMessages) {
    // This flag is process-wide state, so the test clears it at the end. Otherwise later tests
    // would get the window-based texts.
    set_settings_window_present(true); // the texts that point to the settings window
    const std::string file = apikey_file_path().string();
    struct Case {
        std::string error;
        std::string expected;
    };
    // The cases show that an empty error gives the generic text, and that an unrecognised error of
    // 300 characters is quoted as its first 220 characters plus the truncation marker.
    const Case cases[] = {
        {"", "AI service is temporarily unavailable. DozuDE kept the context and stopped this round safely."},
        {"openrouter HTTP 402: x", "The current AI provider is out of credits. Check billing and key slots "
                                   "in Advanced Settings. API key "
                                   "file: " +
                                       file},
        {"groq HTTP 429: x",
         "The AI service is rate-limited or busy. Retry shortly or switch provider/model. API key file: " +
             file},
        {"openai HTTP 401: x", "The current API key is missing or invalid. Check provider/model/key slots in "
                               "Advanced Settings. API key "
                               "file: " +
                                   file},
        {"groq HTTP 404: model not found",
         "The selected model is unavailable. Change the model in Advanced Settings and retry."},
        {std::string(300, 'z'),
         "AI service could not finish this request. DozuDE kept the context and stopped safely. Reason: " +
             std::string(220, 'z') + "...(truncated)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(friendly_ai_error_message(c.error), c.expected) << c.error;
    set_settings_window_present(false);
}

// Without a settings window (command line, headless agent) the user is told which file to edit.
TEST_F(ChatRulesTest, FriendlyMessagesWithoutAWindowNameTheFile) {
    // With no window flag set, each text names the key file path instead of the settings window.
    // The loop also checks that "Advanced Settings" never leaks into these texts.
    const std::string file = apikey_file_path().string();
    const std::pair<std::string, std::string> cases[] = {
        {"openrouter HTTP 402: x",
         "The current AI provider is out of credits. Check billing, or edit the key "
         "slots (or the active provider) in " +
             file + " and run the request again."},
        {"Groq API key is missing. Check " + file, "The current API key is missing or invalid. Edit the "
                                                   "active provider, its model and its key slots in " +
                                                       file + " and run the request again."},
        {"groq HTTP 404: model not found",
         "The selected model is unavailable. Change the model in " + file + " and retry."},
    };
    for (const auto& [error, expected] : cases) {
        const std::string text = friendly_ai_error_message(error);
        EXPECT_EQ(text, expected) << error;
        EXPECT_EQ(text.find("Advanced Settings"), std::string::npos);
    }
}

TEST_F(ChatRulesTest, ResultErrorText) {
    // The cases show several rules. A non-object or an object without a failure sign gives an
    // empty text. The type " Error " is trimmed, matched without case, and overrides ok=true. A
    // blank message falls through to "error", and then to "result".
    const std::pair<Json, const char*> cases[] = {
        {Json("text"), ""},
        {Json{{"ok", true}, {"message", "fine"}}, ""},
        {Json{{"message", "fine"}}, ""},
        {Json{{"ok", true}, {"type", " Error "}, {"message", "bad"}}, "bad"},
        {Json{{"ok", false}, {"message", "  "}, {"error", "broken"}}, "broken"},
        {Json{{"ok", false}, {"result", "tail"}}, "tail"},
    };
    for (const auto& [result, expected] : cases)
        EXPECT_EQ(extract_result_error_text(result), expected) << result.dump();
}

TEST_F(ChatRulesTest, CompactionKeepsLabelsThenHeadAndTail) {
    // There are fifty lines of about 308 characters each, far above the default total, so both the
    // per-line cut and the head-and-tail cut apply.
    std::string prompt;
    for (int i = 0; i < 50; ++i)
        prompt += "label" + std::to_string(i) + ": " + std::string(300, 'v') + "\n";
    const std::string compact = compact_prompt_text(prompt);
    // Only the text after the "label:" prefix is cut to 180 characters, which keeps the label
    // readable.
    const std::string line0 = "label0: " + std::string(180, 'v') + "...(truncated)";
    EXPECT_EQ(compact.substr(0, line0.size()), line0);
    // cp_len counts code points: 2304 kept from the head and 704 from the tail, plus the separator
    // line.
    EXPECT_EQ(dz::cp_len(compact), 2304u + 704u + std::string("\n...(prompt compacted)...\n").size());
    EXPECT_NE(compact.find("\n...(prompt compacted)...\n"), std::string::npos);
    EXPECT_EQ(compact.substr(compact.size() - 14), "...(truncated)");

    // Surrounding whitespace is trimmed, and short text is otherwise returned unchanged.
    EXPECT_EQ(compact_prompt_text("  short: line  "), "short: line");
    EXPECT_EQ(compact_prompt_text(""), "");
    EXPECT_EQ(compact_prompt_text(std::string(200, 'a'), 180), std::string(180, 'a') + "...(truncated)");
    // With a 160-character line limit, the CJK label stays whole and only the 600 x's after it are
    // cut to 160.
    const std::string cjk = compact_prompt_text(std::string("標題: ") + std::string(3 * 200, 'x'), 160, 2800);
    EXPECT_EQ(cjk, std::string("標題: ") + std::string(160, 'x') + "...(truncated)");
    // Forty lines of 150 characters fit the 160 line limit but total about 6040 characters, above
    // 2800. Only the head-and-tail cut applies, giving 2016 + 616 code points plus the separator.
    std::string role_prompt;
    for (int i = 0; i < 40; ++i)
        role_prompt += std::string(150, 'r') + "\n";
    EXPECT_EQ(dz::cp_len(compact_prompt_text(role_prompt, 160, 2800)),
              2016u + 616u + std::string("\n...(prompt compacted)...\n").size());
}

} // namespace
} // namespace dz::providers::test
