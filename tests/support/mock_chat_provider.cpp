/*
 * Serves scripted chat answers and model lists from the recording HTTP server, whose default
 * handler sends every request to answer(). answer() filters routes, extracts the request's key and
 * prompt, then tries rules_ newest first under mu_, counting down limited rules. Without a match
 * it serves models_ or wraps default_text_ in the wire format that wire_reply() picks from the
 * path. The setters share mu_ with answer(), so a test can rescript while requests are being
 * answered.
 */
#include "support/mock_chat_provider.hpp"

namespace dz::testing {

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Scans &-separated name=value pairs and returns the first value whose name matches exactly,
// without decoding. For "alt=sse&key=abc" and name "key" it returns "abc"; it returns "" when no
// pair matches.
std::string query_param(const std::string& query, std::string_view name) {
    std::size_t pos = 0;
    while (pos <= query.size()) {
        auto amp = query.find('&', pos);
        std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        auto eq = part.find('=');
        if (eq != std::string::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return "";
}

// Picks the reply shape from the path: chat completions, /api/chat, /v1/messages, and otherwise
// the candidates shape. "model" echoes the request body's model, or falls back to "mock-model"
// when the body is not an object.
Json wire_reply(const RecordedRequest& r, const std::string& text) {
    const Json body = r.json().value_or(Json::object());
    const std::string model = body.is_object() ? json_str(body, "model", "mock-model") : "mock-model";
    if (ends_with(r.path, "/chat/completions"))
        return Json{{"id", "chatcmpl-mock"},
                    {"object", "chat.completion"},
                    {"model", model},
                    {"choices", Json::array({Json{{"index", 0},
                                                  {"message", Json{{"role", "assistant"}, {"content", text}}},
                                                  {"finish_reason", "stop"}}})}};
    if (r.path == "/api/chat")
        return Json{
            {"model", model}, {"message", Json{{"role", "assistant"}, {"content", text}}}, {"done", true}};
    if (ends_with(r.path, "/v1/messages"))
        return Json{{"id", "msg_mock"},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"model", model},
                    {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
    return Json{{"candidates",
                 Json::array({Json{
                     {"content", Json{{"role", "model"}, {"parts", Json::array({Json{{"text", text}}})}}},
                     {"finishReason", "STOP"}}})}};
}

} // namespace

MockChatProvider::MockChatProvider() {
    server_.set_default([this](const RecordedRequest& r) { return answer(r); });
}

std::string MockChatProvider::base_for(std::string_view provider) const {
    if (provider == "local_openai" || provider == "openai") return root() + "/v1";
    if (provider == "groq") return root() + "/openai/v1";
    if (provider == "openrouter") return root() + "/api/v1";
    if (provider == "gemini") return root() + "/v1beta";
    return root(); // ollama, anthropic, deepseek
}

Json MockChatProvider::apikey_entry(std::string_view provider, const std::vector<std::string>& keys,
                                    const std::string& model) const {
    Json entry{{"base_url", base_for(provider)}, {"api_keys", Json::array()}};
    for (const auto& k : keys)
        entry["api_keys"].push_back(k);
    // An empty model leaves the key out rather than writing an empty string.
    if (!model.empty()) entry["model"] = model;
    return entry;
}

void MockChatProvider::set_models(std::vector<std::string> names) {
    std::lock_guard lock(mu_);
    models_ = std::move(names);
}

void MockChatProvider::set_default_text(std::string text) {
    std::lock_guard lock(mu_);
    default_text_ = std::move(text);
}

void MockChatProvider::script(MockRule rule) {
    std::lock_guard lock(mu_);
    rules_.push_back(std::move(rule));
}

void MockChatProvider::clear_rules() {
    std::lock_guard lock(mu_);
    rules_.clear();
}

bool MockChatProvider::is_chat_path(std::string_view path) {
    return ends_with(path, "/chat/completions") || path == "/api/chat" || ends_with(path, "/v1/messages") ||
           ends_with(path, ":generateContent");
}

std::vector<RecordedRequest> MockChatProvider::chat_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests())
        if (is_chat_path(r.path)) out.push_back(std::move(r));
    return out;
}

std::vector<RecordedRequest> MockChatProvider::chat_requests_containing(std::string_view needle) const {
    std::vector<RecordedRequest> out;
    for (auto& r : chat_requests())
        if (request_prompt(r).find(needle) != std::string::npos) out.push_back(std::move(r));
    return out;
}

std::string MockChatProvider::request_key(const RecordedRequest& r) {
    std::string auth = r.header("authorization");
    // Only an authorization header starting with "Bearer " counts; any other scheme falls through
    // to the next source.
    if (auth.rfind("Bearer ", 0) == 0) return auth.substr(7);
    if (std::string k = r.header("x-api-key"); !k.empty()) return k;
    if (std::string k = r.header("x-goog-api-key"); !k.empty()) return k;
    return query_param(r.query, "key");
}

// Takes the content of the last entry of "messages", else the text of the first part of the first
// entry of "contents". A body that is not a JSON object, or has neither array non-empty, gives "".
std::string MockChatProvider::request_prompt(const RecordedRequest& r) {
    auto body = r.json();
    if (!body || !body->is_object()) return "";
    if (const Json* messages = json_get(*body, "messages");
        messages && messages->is_array() && !messages->empty())
        return json_str(messages->back(), "content");
    if (const Json* contents = json_get(*body, "contents");
        contents && contents->is_array() && !contents->empty()) {
        const Json* parts = json_get((*contents)[0], "parts");
        if (parts && parts->is_array() && !parts->empty()) return json_str((*parts)[0], "text");
    }
    return "";
}

ScriptedAnswer MockChatProvider::answer(const RecordedRequest& r) {
    // Only POSTs to chat routes and GETs of model lists are answered; anything else, including a
    // GET of a chat path, gets 404.
    const bool chat = r.method == "POST" && is_chat_path(r.path);
    const bool model_list = r.method == "GET" && (ends_with(r.path, "/models") || r.path == "/api/tags");
    if (!chat && !model_list) return ScriptedAnswer{404, R"({"error":"not found"})"};
    const std::string key = request_key(r);
    const std::string prompt = request_prompt(r);

    std::unique_lock lock(mu_);
    // Walking rules_ backwards makes the most recently scripted rule win. A times of 0 marks a
    // spent rule, and a negative times is never decremented, so -1 never runs out.
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        MockRule& rule = *it;
        if (rule.times == 0) continue;
        // Rules without a path only script chat answers, so model lists keep working for detection.
        if (!chat && rule.path_contains.empty()) continue;
        if (!rule.key.empty() && rule.key != key) continue;
        if (!rule.prompt_contains.empty() && prompt.find(rule.prompt_contains) == std::string::npos) continue;
        if (!rule.path_contains.empty() && r.path.find(rule.path_contains) == std::string::npos) continue;
        if (rule.times > 0) --rule.times;
        ScriptedAnswer a;
        a.status = rule.status;
        a.delay_sec = rule.delay_sec;
        // An explicit body is sent verbatim, even on model-list routes; otherwise a rule answering
        // a model list sends an empty object.
        a.body =
            !rule.body.empty() ? rule.body : (chat ? wire_reply(r, rule.text).dump() : std::string("{}"));
        // The callback is copied and mu_ released before it runs, so it may block, or call
        // script() or clear_rules(), without deadlocking or touching the rule it came from.
        if (rule.on_answer) {
            auto on_answer = rule.on_answer;
            lock.unlock();
            on_answer(r);
        }
        return a;
    }
    // When no rule matched, /api/tags lists models_ in the {"models": [...]} form and any other
    // /models path uses the {"object":"list","data": [...]} form.
    if (model_list) {
        Json list = Json::array();
        if (r.path == "/api/tags") {
            for (const auto& m : models_)
                list.push_back(Json{{"name", m}, {"model", m}});
            return ScriptedAnswer{200, Json{{"models", list}}.dump()};
        }
        for (const auto& m : models_)
            list.push_back(Json{{"id", m}, {"object", "model"}});
        return ScriptedAnswer{200, Json{{"object", "list"}, {"data", list}}.dump()};
    }
    return ScriptedAnswer{200, wire_reply(r, default_text_).dump()};
}

} // namespace dz::testing
