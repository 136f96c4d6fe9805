/*
 * Turns one prompt into one HTTP exchange with a chat provider and returns the answer text or an
 * error. call_chat_adapter picks a builder by provider name. Each builder shapes the body and
 * headers for its provider, takes its address from provider_base_url and sends through post, which
 * turns a transport failure, any non-200 status or an unparseable body into an error string. The
 * OpenAI-style providers share openai_style, which asks again with a smaller max_tokens when the
 * error yields an affordable limit. When an answer lacks the expected text fields, the builder
 * returns a shortened JSON dump of it as a successful reply.
 */
#include "providers/adapters.hpp"

#include "core/http.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "providers/chat.hpp"
#include "providers/local_detection.hpp"
#include "providers/provider_table.hpp"
#include "providers/shorten.hpp"
#include "providers/token_budget.hpp"

#include <fmt/format.h>

namespace dz::providers {

namespace {

// Cap on the JSON dump returned when an answer carries no recognisable text.
constexpr std::size_t kAnswerTextLimit = 1200;
// Cap on the response body quoted in a non-200 error, so the error text stays short.
constexpr std::size_t kErrorBodyLimit = 800;
// The first request plus at most two reduced retries; a third reducible refusal ends the loop with
// the exhausted error.
constexpr int kMaxBudgetRequests = 3;

// The size check comes first so the substr offset cannot wrap around; an empty suffix always
// matches.
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Removes one occurrence only: "x/v1/v1" becomes "x/v1".
std::string strip_suffix(std::string text, std::string_view suffix) {
    if (ends_with(text, suffix)) text.resize(text.size() - suffix.size());
    return text;
}

// Removes every trailing slash, so "base///" becomes "base".
std::string strip_slashes(std::string text) {
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

// A single user turn; no system message or history is sent.
Json user_messages(std::string_view prompt) {
    return Json::array({Json{{"role", "user"}, {"content", std::string(prompt)}}});
}

// `ok` is true only when `answer` holds parsed JSON; otherwise `error` carries the transport's or
// the provider's text.
struct Exchange {
    bool ok = false;
    Json answer;
    std::string error;
};

// One POST; any status but 200 fails with "{provider} HTTP {status}: {body}".
Exchange post(const std::string& provider, const std::string& url, const Json& body, http::Headers headers,
              double timeout) {
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = std::move(headers);
    // The replace handler turns invalid UTF-8 in the prompt into replacement characters instead of
    // throwing during the dump.
    req.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    req.timeout_sec = timeout;
    auto resp = http::send(req);
    // Transport errors pass through as the client worded them, without the provider prefix.
    if (!resp.ok) return {false, Json(), resp.error};
    if (resp.status != 200)
        return {false, Json(),
                fmt::format("{} HTTP {}: {}", provider, resp.status,
                            shorten(sanitize_utf8(resp.body), kErrorBodyLimit))};
    // Even a 200 must carry JSON; otherwise the error quotes the body, shortened to 200.
    auto parsed = parse_json(resp.body);
    if (!parsed)
        return {false, Json(),
                fmt::format("{} returned an unreadable answer: {}", provider,
                            shorten(sanitize_utf8(resp.body), 200))};
    return {true, std::move(*parsed), ""};
}

// 0.3 when the options carry no temperature.
double temperature_of(const ChatOptions& options) {
    return options.temperature.value_or(0.3);
}

// OpenAI-style adapters share the reduce-and-retry loop on "can only afford N" refusals.
AdapterReply openai_style(const std::string& provider, const std::string& url, const std::string& model,
                          std::string_view prompt, const http::Headers& headers, const ChatOptions& options,
                          const Json& routing, bool add_stream_false) {
    // The budget is resolved once from the prompt, options and routing, then only ever lowered by
    // refusals. `minimum` is the provider's floor that a reduced budget is checked against.
    long long budget = resolve_response_token_budget(provider, prompt, options, routing);
    const long long minimum = provider_min_response_tokens(provider);
    for (int attempt = 0; attempt < kMaxBudgetRequests; ++attempt) {
        Json body{{"model", model},
                  {"messages", user_messages(prompt)},
                  {"temperature", temperature_of(options)},
                  {"max_tokens", budget}};
        if (add_stream_false) body["stream"] = false;
        Exchange ex = post(provider, url, body, headers, options.timeout_sec);
        if (ex.ok) return {true, extract_openai_content(ex.answer), ""};
        // A failure that yields no smaller limit returns the provider's error unchanged. If the
        // helper returns 2500 for a 4000 budget, the next request sends max_tokens 2500.
        auto reduced = extract_affordable_token_limit(ex.error, budget, minimum);
        if (!reduced) return {false, "", ex.error};
        log_warn(fmt::format("[AI_PROVIDER][{}] reduce max_tokens {} -> {}", provider, budget, *reduced),
                 "agent");
        budget = *reduced;
    }
    // Reached only when all three requests were refused with a reducible limit.
    return {false, "", provider + " response budget exhausted"};
}

// The local marker and an empty key get no Authorization header, so local servers see only the
// content type.
http::Headers bearer_headers(const std::string& key) {
    http::Headers h{{"Content-Type", "application/json"}};
    if (!key.empty() && key != kLocalKeyMarker) h.emplace_back("Authorization", "Bearer " + key);
    return h;
}

AdapterReply openai_compatible(const std::string& provider, std::string_view prompt, const ChatCandidate& c,
                               const ChatOptions& options, const Json& routing) {
    std::string url = provider_base_url(provider, c);
    // Appends the path unless the address already ends with it; provider_base_url strips no suffix
    // for these providers, so a base given with the full path is used as it stands.
    if (!ends_with(url, "/chat/completions")) url += "/chat/completions";
    return openai_style(provider, url, c.model, prompt, bearer_headers(c.api_key), options, routing, false);
}

AdapterReply openrouter(std::string_view prompt, const ChatCandidate& c, const ChatOptions& options,
                        const Json& routing) {
    // Refuses before any request when the key is empty or is the local marker; deepseek, anthropic
    // and gemini do the same.
    if (c.api_key.empty() || c.api_key == kLocalKeyMarker) return {false, "", "openrouter API key missing"};
    auto headers = bearer_headers(c.api_key);
    headers.emplace_back("HTTP-Referer", "http://localhost");
    headers.emplace_back("X-Title", "DozuDE");
    const std::string model = c.model.empty() ? "openai/gpt-4o-mini" : c.model;
    return openai_style("openrouter", provider_base_url("openrouter", c) + "/chat/completions", model, prompt,
                        headers, options, routing, false);
}

AdapterReply deepseek(std::string_view prompt, const ChatCandidate& c, const ChatOptions& options,
                      const Json& routing) {
    if (c.api_key.empty() || c.api_key == kLocalKeyMarker) return {false, "", "deepseek API key missing"};
    const std::string model = c.model.empty() ? "deepseek-chat" : c.model;
    // DeepSeek alone sets add_stream_false, which adds "stream": false to each request.
    return openai_style("deepseek", provider_base_url("deepseek", c) + "/chat/completions", model, prompt,
                        bearer_headers(c.api_key), options, routing, true);
}

AdapterReply ollama(std::string_view prompt, const ChatCandidate& c, const ChatOptions& options,
                    const Json& routing) {
    std::string model = c.model;
    // Without a configured model, the model reported by local detection is used; if that is empty
    // too, no request is made.
    if (model.empty()) model = json_str(local_detection_result("ollama"), "model");
    if (model.empty()) return {false, "", "ollama model not found on local server"};
    // Ollama gets one request: the budget goes into options.num_predict, and it has no
    // reduce-and-retry.
    const long long budget = resolve_response_token_budget("ollama", prompt, options, routing);
    Json body{{"model", model},
              {"messages", user_messages(prompt)},
              {"stream", false},
              {"options", Json{{"temperature", temperature_of(options)}, {"num_predict", budget}}}};
    Exchange ex = post("ollama", provider_base_url("ollama", c) + "/api/chat", body,
                       {{"Content-Type", "application/json"}}, options.timeout_sec);
    if (!ex.ok) return {false, "", ex.error};
    const Json* message = json_get(ex.answer, "message");
    const Json* content = message ? json_get(*message, "content") : nullptr;
    // A missing or blank content still counts as success and returns the JSON dump of the whole
    // answer.
    if (content && content->is_string() && !trim(content->get<std::string>()).empty())
        return {true, content->get<std::string>(), ""};
    return {true, safe_json_text(ex.answer, kAnswerTextLimit), ""};
}

AdapterReply anthropic(std::string_view prompt, const ChatCandidate& c, const ChatOptions& options,
                       const Json& routing) {
    if (c.api_key.empty() || c.api_key == kLocalKeyMarker) return {false, "", "anthropic API key missing"};
    const long long budget = resolve_response_token_budget("anthropic", prompt, options, routing);
    // The candidate's model is sent as it stands, with no default as openrouter and deepseek have.
    Json body{{"model", c.model},
              {"max_tokens", budget},
              {"temperature", temperature_of(options)},
              {"messages", user_messages(prompt)}};
    Exchange ex = post(
        "anthropic", provider_base_url("anthropic", c) + "/v1/messages", body,
        {{"x-api-key", c.api_key}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}},
        options.timeout_sec);
    if (!ex.ok) return {false, "", ex.error};
    // Collects every block whose type is "text" in order and joins them with newlines; other block
    // types are dropped.
    std::vector<std::string> texts;
    if (const Json* items = json_get(ex.answer, "content"); items && items->is_array())
        for (const auto& item : *items)
            if (json_str(item, "type") == "text") texts.push_back(json_str(item, "text"));
    if (texts.empty()) return {true, safe_json_text(ex.answer, kAnswerTextLimit), ""};
    return {true, join(texts, "\n"), ""};
}

AdapterReply gemini(std::string_view prompt, const ChatCandidate& c, const ChatOptions& options,
                    const Json& routing) {
    if (c.api_key.empty() || c.api_key == kLocalKeyMarker) return {false, "", "gemini API key missing"};
    const long long budget = resolve_response_token_budget("gemini", prompt, options, routing);
    Json body{
        {"contents", Json::array({Json{{"role", "user"},
                                       {"parts", Json::array({Json{{"text", std::string(prompt)}}})}}})},
        {"generationConfig", Json{{"temperature", temperature_of(options)}, {"maxOutputTokens", budget}}}};
    // The key travels in a header, never in the address, so it cannot surface in logs or error texts.
    const std::string url =
        provider_base_url("gemini", c) + "/models/" + http::url_encode(c.model) + ":generateContent";
    Exchange ex =
        post("gemini", url, body, {{"Content-Type", "application/json"}, {"x-goog-api-key", c.api_key}},
             options.timeout_sec);
    if (!ex.ok) return {false, "", ex.error};
    // Only the first candidate is read; any others are ignored.
    const Json* candidates = json_get(ex.answer, "candidates");
    if (!candidates || !candidates->is_array() || candidates->empty())
        return {true, safe_json_text(ex.answer, kAnswerTextLimit), ""};
    const Json& first = (*candidates)[0];
    std::vector<std::string> texts;
    const Json* content = json_get(first, "content");
    const Json* parts = content ? json_get(*content, "parts") : nullptr;
    if (parts && parts->is_array())
        for (const auto& part : *parts)
            if (const Json* t = json_get(part, "text"); t && t->is_string())
                texts.push_back(t->get<std::string>());
    // A first candidate without text parts yields a dump of that candidate, not of the whole
    // answer.
    if (texts.empty()) return {true, safe_json_text(first, kAnswerTextLimit), ""};
    return {true, join(texts, "\n"), ""};
}

} // namespace

// Strips the paths the adapters append so they are never doubled: for anthropic,
// "base/v1/messages/" loses its slash, then "/messages", then "/v1", leaving "base", and the
// adapter adds "/v1/messages" again.
std::string provider_base_url(const std::string& provider, const ChatCandidate& candidate) {
    std::string base = trim(candidate.base_url);
    if (base.empty())
        if (const auto* d = find_provider_defaults(provider)) base = d->base_url;
    // For ollama, its default local address applies when neither the candidate nor the table gives
    // one.
    if (base.empty() && provider == "ollama") base = "http://127.0.0.1:11434";
    base = strip_slashes(base);
    if (provider == "anthropic") {
        base = strip_suffix(base, "/messages");
        base = strip_suffix(base, "/v1");
    } else if (provider == "openrouter") {
        base = strip_suffix(base, "/chat/completions");
    } else if (provider == "gemini") {
        base = strip_suffix(base, "/models");
    }
    // Stripping again removes slashes that a stripped suffix exposed, as in "base//v1".
    return strip_slashes(base);
}

// Reads the first choice only. A string content is returned as is. An array of parts is joined
// with newlines, taking each part as a string, or its "text", or its "content", and skipping parts
// with none, so an array without readable parts gives an empty string. Any other shape returns a
// shortened JSON dump.
std::string extract_openai_content(const Json& answer) {
    const Json* choices = json_get(answer, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return safe_json_text(answer, kAnswerTextLimit);
    const Json* message = json_get((*choices)[0], "message");
    if (!message) return safe_json_text((*choices)[0], kAnswerTextLimit);
    const Json* content = json_get(*message, "content");
    if (content && content->is_string()) return content->get<std::string>();
    if (content && content->is_array()) {
        std::vector<std::string> texts;
        for (const auto& part : *content) {
            if (part.is_string()) {
                texts.push_back(part.get<std::string>());
            } else if (const Json* t = json_get(part, "text"); t && t->is_string()) {
                texts.push_back(t->get<std::string>());
            } else if (const Json* t2 = json_get(part, "content"); t2 && t2->is_string()) {
                texts.push_back(t2->get<std::string>());
            }
        }
        return join(texts, "\n");
    }
    return safe_json_text(*message, kAnswerTextLimit);
}

AdapterReply call_chat_adapter(const std::string& provider, std::string_view prompt,
                               const ChatCandidate& candidate, const ChatOptions& options,
                               const Json& routing) {
    // These three share the plain OpenAI path, with no default model and no key check before
    // sending.
    if (provider == "groq" || provider == "local_openai" || provider == "openai")
        return openai_compatible(provider, prompt, candidate, options, routing);
    if (provider == "deepseek") return deepseek(prompt, candidate, options, routing);
    if (provider == "openrouter") return openrouter(prompt, candidate, options, routing);
    if (provider == "ollama") return ollama(prompt, candidate, options, routing);
    if (provider == "anthropic") return anthropic(prompt, candidate, options, routing);
    if (provider == "gemini") return gemini(prompt, candidate, options, routing);
    // An unknown provider gets an error without any request being sent.
    return {false, "", "unsupported provider: " + provider};
}

} // namespace dz::providers
