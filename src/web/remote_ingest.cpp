/*
 * Serves the remote channels' ingest route. The channel comes from the route parameter and must be
 * listed and enabled in the channels file. The secret and the message are taken from the JSON
 * body, or from the parsed form fields when the body is URL-encoded. Only after the access and
 * secret checks does a non-empty message reach the conversation pipeline.
 */
#include "web/remote_ingest.hpp"

#include "core/text.hpp"
#include "pipeline/conversation.hpp"
#include "remote/remote_channels.hpp"
#include "web/access.hpp"

namespace dz::web {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes '+' as a space and a valid %XY escape as its byte; an unfinished or non-hex escape stays
// literal, so "a%2Bb+c%zz" gives "a+b c%zz". The result goes through sanitize_utf8.
std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return sanitize_utf8(out);
}

// Keys are tried in order. Non-string values go through text_form, and null or blank values fall
// through to the next key.
std::string first_text(const Json& fields, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const Json* v = json_get(fields, key);
        if (!v || v->is_null()) continue;
        std::string text = trim(v->is_string() ? v->get<std::string>() : text_form(*v));
        if (!text.empty()) return text;
    }
    return "";
}

HttpResponse failure(const std::string& error, int status) {
    return HttpResponse::json(Json{{"ok", false}, {"error", error}}, status);
}

} // namespace

Json parse_form_fields(std::string_view body) {
    Json fields = Json::object();
    for (const std::string& pair : split(body, '&')) {
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        std::string name = form_decode(std::string_view(pair).substr(0, eq));
        // The first occurrence of a name wins, and empty names are dropped. A pair without '='
        // maps to "", so "a=1&a=2&b" gives {a:"1", b:""}.
        if (name.empty() || fields.contains(name)) continue;
        fields[name] = eq == std::string::npos ? "" : form_decode(std::string_view(pair).substr(eq + 1));
    }
    return fields;
}

HttpResponse serve_remote_ingest(const HttpRequest& req) {
    if (req.raw_body.size() > kIngestMaxBodyBytes) return failure("request body too large", 413);
    auto param = req.params.find("channel");
    const std::string name = to_lower(trim(param == req.params.end() ? "" : param->second));
    const Json channels = remote::ensure_remote_channels_file()["channels"];
    const Json* entry = json_get(channels, name);
    if (!entry) return failure("通道不存在", 404);
    if (!json_bool(*entry, "enabled")) return failure("通道未啟用", 403);

    // A form body replaces the JSON fields only when the body was not parsed as JSON.
    Json fields = req.view.body.is_object() ? req.view.body : Json::object();
    if (!req.body_is_json &&
        to_lower(req.content_type).find("application/x-www-form-urlencoded") != std::string::npos)
        fields = parse_form_fields(req.raw_body);
    // The first non-blank source wins: the x-vivi-secret header, then the secret query value, then
    // the body fields.
    std::string provided = trim(req.view.header("x-vivi-secret"));
    if (provided.empty()) provided = trim(req.view.query_value("secret"));
    if (provided.empty()) provided = first_text(fields, {"secret", "incoming_secret"});

    // A channel with a blank incoming_secret first needs the caller to pass the web access rule; a
    // refusal returns that decision's own status.
    bool passes_access_rule = false;
    if (trim(json_str(*entry, "incoming_secret")).empty()) {
        AccessDecision d = web_api_access_allowed(req.view, ensure_web_security_file());
        if (!d.allowed) return HttpResponse::json(access_refusal_body(d.reason), d.status);
        passes_access_rule = true;
    }
    if (!remote::remote_channel_secret_ok(*entry, provided, passes_access_rule))
        return failure("secret 驗證失敗", 403);

    // These keys are tried in this order; no message answers as a probe before the pipeline is
    // touched.
    const std::string message = first_text(fields, {"message", "text", "content", "prompt"});
    if (message.empty())
        return HttpResponse::json(Json{{"ok", true}, {"channel", name}, {"message", "ready"}});
    // The conversation is named after the channel plus "_chat". Actions run unless the channel
    // sets execute_actions to false.
    Json reply = pipeline::process_remote_chat_message(message, name, name + "_chat",
                                                       json_bool(*entry, "execute_actions", true));
    return HttpResponse::json(reply, 200);
}

} // namespace dz::web
