#pragma once
// A mock chat provider on the recording HTTP server. It speaks the OpenAI-style chat completions routes
// (any base ending in "/chat/completions") and model lists ("/models"), Ollama "/api/chat" and "/api/tags",
// Anthropic "/v1/messages" and Gemini "/models/{model}:generateContent"; it records every request and plays
// back scripted answers per key, prompt substring or path.
#include "support/http_server.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dz::testing {

struct MockRule {
    // Matchers (empty = any): the request's key (Bearer, x-api-key, x-goog-api-key or ?key=), a substring of
    // the prompt, a substring of the path. Only rules with a path apply to the model lists.
    std::string key;
    std::string prompt_contains;
    std::string path_contains;
    // The answer: `body` as given when set, else the route's wire form around `text`.
    int status = 200;
    std::string body;
    std::string text = "mock reply";
    double delay_sec = 0.0;
    int times = -1; // how often the rule applies; -1 = always
    // Runs on the server's thread when the rule answers, before the answer is sent (outside the mock's
    // lock): a test can hold a request back, or act while the agent waits for the answer.
    std::function<void(const RecordedRequest&)> on_answer;
};

class MockChatProvider {
  public:
    MockChatProvider();

    std::string root() const { return server_.url(); }
    // The base address to configure for a provider so that its adapter lands on this mock.
    std::string base_for(std::string_view provider) const;
    // A provider entry for `apikey.json` that lands on this mock: {base_url, api_keys[, model]}.
    Json apikey_entry(std::string_view provider, const std::vector<std::string>& keys = {},
                      const std::string& model = "") const;

    void set_models(std::vector<std::string> names); // served by "/models" and "/api/tags"
    void set_default_text(std::string text);         // reply text when no rule matches
    void script(MockRule rule);                      // later rules are tried first
    void clear_rules();

    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    std::vector<RecordedRequest> chat_requests() const; // only the chat routes, in arrival order
    // The chat requests whose prompt contains `needle` (a role's first line, for example), in arrival order.
    std::vector<RecordedRequest> chat_requests_containing(std::string_view needle) const;
    void clear_requests() { server_.clear_requests(); }
    HttpServer& server() { return server_; }

    static std::string request_key(const RecordedRequest& r);
    static std::string request_prompt(const RecordedRequest& r);
    static bool is_chat_path(std::string_view path);

  private:
    ScriptedAnswer answer(const RecordedRequest& r);

    HttpServer server_;
    mutable std::mutex mu_;
    std::vector<MockRule> rules_;
    std::vector<std::string> models_;
    std::string default_text_ = "mock reply";
};

} // namespace dz::testing
