/*
 * Builds and reads the JSON-RPC messages used by both MCP transports: request ids, the initialize
 * exchange, classification of incoming messages, replies to server requests and the final success
 * or failure verdict. The transports call message_kind and answers to pick the response out of a
 * stream. After "initialize", they call protocol_version_problem before agreed_protocol_version.
 * judge_answer turns a matched answer into an OpResult.
 */
#include "mcp/jsonrpc.hpp"

#include "core/crypto.hpp"
#include "core/text.hpp"

#include <array>
#include <random>

namespace dz::mcp {

std::string new_request_id() {
    std::array<unsigned char, 16> bytes{};
    // If random_bytes fails, the id falls back to std::random_device. Either way there are 16
    // bytes, which become 32 lowercase hex characters.
    if (!random_bytes(bytes.data(), bytes.size())) {
        std::random_device rd;
        for (auto& b : bytes)
            b = static_cast<unsigned char>(rd());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id.push_back(kHex[b >> 4]);
        id.push_back(kHex[b & 15]);
    }
    return id;
}

Json request_message(const std::string& id, std::string_view method, const Json& params) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

Json initialize_params() {
    return Json{{"protocolVersion", MCP_PROTOCOL_VERSION},
                {"capabilities", Json::object()},
                {"clientInfo", {{"name", "DozuDE"}, {"version", "V8"}}}};
}

Json initialized_notification() {
    return Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
}

MessageKind message_kind(const Json& message) {
    if (!message.is_object()) return MessageKind::other;
    bool has_method = message.contains("method") && message["method"].is_string();
    bool has_id = message.contains("id") && !message["id"].is_null();
    // A string "method" with a non-null id is a request from the server, and without an id it is a
    // notification. Messages with no method are answers only when they carry "result" or "error".
    if (has_method) return has_id ? MessageKind::server_request : MessageKind::notification;
    if (message.contains("result") || message.contains("error")) return MessageKind::answer;
    return MessageKind::other;
}

bool answers(const Json& message, std::string_view id) {
    if (message_kind(message) != MessageKind::answer || !message.contains("id")) return false;
    const Json& v = message["id"];
    // A non-string id, such as a number, is compared after text_form, so it still matches if its
    // text equals the id that was sent.
    return (v.is_string() ? v.get<std::string>() : text_form(v)) == id;
}

Json reply_to_server_request(const Json& request) {
    Json reply{{"jsonrpc", "2.0"}, {"id", request["id"]}};
    // Only "ping" is answered with an empty result. Every other server request gets the JSON-RPC
    // "method not found" error, -32601.
    if (json_str(request, "method") == "ping")
        reply["result"] = Json::object();
    else
        reply["error"] = {{"code", -32601}, {"message", "method not found"}};
    return reply;
}

namespace {

// Versions are dates; a well-formed one compares as text.
bool well_formed_version(const std::string& v) {
    // The text must be exactly ten characters, with dashes at positions 4 and 7 and digits
    // everywhere else. For such texts, ordinary string comparison matches chronological order.
    if (v.size() != 10 || v[4] != '-' || v[7] != '-') return false;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (i != 4 && i != 7 && (v[i] < '0' || v[i] > '9')) return false;
    return true;
}

std::string answered_version(const Json& initialize_answer) {
    const Json* result = json_get(initialize_answer, "result");
    return result ? json_str(*result, "protocolVersion") : std::string();
}

} // namespace

std::optional<std::string> protocol_version_problem(const Json& initialize_answer) {
    std::string v = answered_version(initialize_answer);
    // A server that names no version speaks the one it was asked for.
    if (v.empty()) return std::nullopt;
    // A version older than MCP_PROTOCOL_VERSION is refused, and so is a malformed one. Newer
    // well-formed versions are accepted.
    if (!well_formed_version(v) || v < MCP_PROTOCOL_VERSION) return "unsupported mcp protocol version: " + v;
    return std::nullopt;
}

std::string agreed_protocol_version(const Json& initialize_answer) {
    std::string v = answered_version(initialize_answer);
    return v.empty() ? std::string(MCP_PROTOCOL_VERSION) : v;
}

OpResult judge_answer(const Json& answer) {
    // Any truthy "error" member counts as failure. The whole message is kept as the failure
    // result, so its code and message stay available.
    if (answer.is_object() && answer.contains("error") && json_truthy(answer["error"]))
        return OpResult::failure(answer);
    const Json* result = json_get(answer, "result");
    const Json* flagged = result ? json_get(*result, "isError") : nullptr;
    // A tool result with "isError": true fails as well, even though the JSON-RPC exchange itself
    // succeeded.
    if (flagged && flagged->is_boolean() && flagged->get<bool>()) return OpResult::failure(answer);
    return OpResult::success(answer);
}

} // namespace dz::mcp
