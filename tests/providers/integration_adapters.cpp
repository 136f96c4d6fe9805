// Each adapter against the mock provider: the path, headers and body it sends, and the text it takes back.
#include "provider_test_env.hpp"

#include "providers/adapters.hpp"
#include "support/mock_chat_provider.hpp"

namespace dz::providers::test {
namespace {

using dz::testing::MockChatProvider;
using dz::testing::MockRule;
using dz::testing::RecordedRequest;

class AdapterTest : public ProviderTest {
  protected:
    // Only `provider` can answer: it is active, has the key (if any) and points at the mock.
    void configure(const std::string& provider, const std::string& base, const std::string& key,
                   const std::string& model = "") {
        Json entry{{"base_url", base}};
        if (!key.empty()) entry["api_keys"] = Json::array({key});
        if (!model.empty()) entry["model"] = model;
        write_provider_file(
            provider_file(provider, Json{{provider, entry}}, Json{{"provider_attempt_limit", 1}}));
    }

    MockChatProvider mock;
};

TEST_F(AdapterTest, EachAdapterSpeaksItsWireFormat) {
    struct Case {
        std::string provider;
        std::string key;
        std::string model; // configured model ("" = the table's)
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers; // expected; value "" = must be absent
        std::vector<std::pair<std::string, Json>> body;           // JSON pointer -> expected value
    };
    const std::string prompt = "Say hi to the adapter";
    const Case cases[] = {
        {"local_openai",
         "",
         "local-model",
         "/v1/chat/completions",
         {{"authorization", ""}, {"content-type", "application/json"}},
         {{"/model", "local-model"},
          {"/messages/0/role", "user"},
          {"/messages/0/content", prompt},
          {"/temperature", 0.3},
          {"/max_tokens", 1600}}},
        {"openai",
         "sk-adapter-openai-01",
         "",
         "/v1/chat/completions",
         {{"authorization", "Bearer sk-adapter-openai-01"}},
         {{"/model", "gpt-4.1-mini"}, {"/messages/0/content", prompt}, {"/max_tokens", 1600}}},
        {"groq",
         "gsk-adapter-groq-01",
         "",
         "/openai/v1/chat/completions",
         {{"authorization", "Bearer gsk-adapter-groq-01"}},
         {{"/model", "llama-3.3-70b-versatile"}, {"/temperature", 0.3}, {"/max_tokens", 1600}}},
        {"openrouter",
         "or-adapter-01",
         "",
         "/api/v1/chat/completions",
         {{"authorization", "Bearer or-adapter-01"},
          {"http-referer", "http://localhost"},
          {"x-title", "DozuDE"}},
         {{"/model", "openai/gpt-4o-mini"}, {"/max_tokens", 1200}}},
        {"deepseek",
         "ds-adapter-01",
         "",
         "/chat/completions",
         {{"authorization", "Bearer ds-adapter-01"}},
         {{"/model", "deepseek-chat"}, {"/stream", false}, {"/max_tokens", 1600}}},
        {"ollama",
         "",
         "llama3",
         "/api/chat",
         {{"authorization", ""}},
         {{"/model", "llama3"},
          {"/stream", false},
          {"/messages/0/content", prompt},
          {"/options/temperature", 0.3},
          {"/options/num_predict", 1600}}},
        {"anthropic",
         "ak-adapter-01",
         "",
         "/v1/messages",
         {{"x-api-key", "ak-adapter-01"}, {"anthropic-version", "2023-06-01"}, {"authorization", ""}},
         {{"/model", "claude-3-5-sonnet-latest"},
          {"/max_tokens", 1600},
          {"/temperature", 0.3},
          {"/messages/0/role", "user"},
          {"/messages/0/content", prompt}}},
        {"gemini",
         "gk-adapter-01",
         "",
         "/v1beta/models/gemini-2.0-flash:generateContent",
         {{"x-goog-api-key", "gk-adapter-01"}, {"authorization", ""}},
         {{"/contents/0/role", "user"},
          {"/contents/0/parts/0/text", prompt},
          {"/generationConfig/temperature", 0.3},
          {"/generationConfig/maxOutputTokens", 1600}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        mock.clear_requests();
        mock.set_default_text("reply via " + c.provider);
        configure(c.provider, mock.base_for(c.provider), c.key, c.model);
        ChatResult result = ai_chat(prompt);
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.text, "reply via " + c.provider);
        EXPECT_EQ(result.provider, c.provider);
        auto requests = mock.chat_requests();
        ASSERT_EQ(requests.size(), 1u);
        const RecordedRequest& r = requests[0];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.query, "") << "no key in the address";
        for (const auto& [name, value] : c.headers)
            EXPECT_EQ(r.header(name), value) << name;
        auto body = r.json();
        ASSERT_TRUE(body.has_value());
        for (const auto& [pointer, value] : c.body)
            EXPECT_EQ(body->value(Json::json_pointer(pointer), Json()), value) << pointer;
        EXPECT_EQ(last_ai_provider_used().first, c.provider);
    }
}

TEST_F(AdapterTest, AnswerTextExtraction) {
    struct Case {
        const char* name;
        std::string provider;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {"openai empty choices", "openai", R"({"choices": []})", R"({"choices": []})"},
        {"openai content parts", "openai",
         R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}}]})",
         "a\nb"},
        {"openai empty string content", "openai", R"({"choices":[{"message":{"content":""}}]})", ""},
        {"openai null content", "groq", R"({"choices":[{"message":{"role":"assistant","content":null}}]})",
         R"({"role": "assistant", "content": null})"},
        {"ollama blank content", "ollama", R"({"message":{"content":"  "},"done":true})",
         R"({"message": {"content": "  "}, "done": true})"},
        {"anthropic text items only", "anthropic",
         R"({"content":[{"type":"text","text":"one"},{"type":"tool_use","id":"t"},{"type":"text","text":"two"}]})",
         "one\ntwo"},
        {"anthropic no text", "anthropic", R"({"content":[]})", R"({"content": []})"},
        {"gemini parts", "gemini", R"({"candidates":[{"content":{"parts":[{"text":"x"},{"text":"y"}]}}]})",
         "x\ny"},
        {"gemini no candidates", "gemini", R"({"promptFeedback":{"blockReason":"SAFETY"}})",
         R"({"promptFeedback": {"blockReason": "SAFETY"}})"},
        {"gemini no text parts", "gemini", R"({"candidates":[{"finishReason":"SAFETY"}]})",
         R"({"finishReason": "SAFETY"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mock.clear_rules();
        mock.script(MockRule{.body = c.body});
        configure(c.provider, mock.base_for(c.provider), c.provider == "ollama" ? "" : "key-extract-0001",
                  c.provider == "ollama" ? "llama3" : "");
        ChatResult result = ai_chat("extract");
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.text, c.expected);
    }
}

TEST_F(AdapterTest, BaseAddressSuffixesAreTolerated) {
    struct Case {
        std::string provider;
        std::string base;
        std::string path;
    };
    const Case cases[] = {
        {"anthropic", mock.root() + "/v1/messages/", "/v1/messages"},
        {"anthropic", mock.root() + "/v1", "/v1/messages"},
        {"openrouter", mock.root() + "/api/v1/chat/completions", "/api/v1/chat/completions"},
        {"gemini", mock.root() + "/v1beta/models", "/v1beta/models/gemini-2.0-flash:generateContent"},
        {"openai", mock.root() + "/v1/chat/completions", "/v1/chat/completions"},
        {"deepseek", mock.root() + "///", "/chat/completions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        mock.clear_requests();
        configure(c.provider, c.base, "key-base-0001");
        ASSERT_TRUE(ai_chat("base").ok);
        auto requests = mock.chat_requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, c.path);
    }
}

TEST_F(AdapterTest, HttpFailuresCarryStatusAndShortenedBody) {
    mock.script(MockRule{.status = 500, .body = "{\"error\": \"" + std::string(1000, 'e') + "\"}"});
    configure("openai", mock.base_for("openai"), "sk-fail-0001");
    ChatResult result = ai_chat("fail");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error.rfind("openai HTTP 500: {\"error\": \"eee", 0), 0u) << result.error;
    EXPECT_EQ(result.error.size(), std::string("openai HTTP 500: ").size() + 800 + 14);
    EXPECT_EQ(result.failed_provider, "openai");
    EXPECT_EQ(result.failed_model, "gpt-4.1-mini");

    ChatCandidate c;
    c.provider = "ollama";
    c.base_url = mock.root();
    AdapterReply reply = call_chat_adapter("ollama", "x", c, ChatOptions{}, default_routing());
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "ollama model not found on local server");
    c.provider = "gemini";
    reply = call_chat_adapter("gemini", "x", c, ChatOptions{}, default_routing());
    EXPECT_EQ(reply.error, "gemini API key missing");
    reply = call_chat_adapter("mistral", "x", c, ChatOptions{}, default_routing());
    EXPECT_EQ(reply.error, "unsupported provider: mistral");
}

} // namespace
} // namespace dz::providers::test
