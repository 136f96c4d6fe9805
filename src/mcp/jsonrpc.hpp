#pragma once
// The JSON-RPC messages of the MCP handshake and the rules both transports share: fresh request ids,
// telling answers from notifications and server requests, the protocol version check, and what makes an
// answer a failure.
#include "core/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace dz::mcp {

// The version this client speaks. A server may answer a newer one (its own); older ones are refused.
inline constexpr std::string_view MCP_PROTOCOL_VERSION = "2024-11-05";

std::string new_request_id(); // 32 hexadecimal digits

Json request_message(const std::string& id, std::string_view method, const Json& params);
Json initialize_params();
Json initialized_notification();

enum class MessageKind { answer, server_request, notification, other };
MessageKind message_kind(const Json& message);
// The message's id, as text, is `id`.
bool answers(const Json& message, std::string_view id);

// What this client answers to a request the server sends while a call is open: an empty result for
// "ping", "method not found" for anything else.
Json reply_to_server_request(const Json& request);

// An unsupported protocol version in an initialize answer: the error text; nothing when it is fine.
std::optional<std::string> protocol_version_problem(const Json& initialize_answer);
// The version agreed on: the server's answer, else the one this client speaks.
std::string agreed_protocol_version(const Json& initialize_answer);

// A matched answer as (ok, result): a truthy "error" fails with the answer; a tool result flagged
// "isError" fails too (the tool ran and reported a failure); anything else succeeds with the answer.
OpResult judge_answer(const Json& answer);

} // namespace dz::mcp
