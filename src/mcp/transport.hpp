#pragma once
// One MCP request to one configured server: a session is opened (initialize, then
// notifications/initialized), the request is sent, its answer is matched by id, and the session ends.
// Nothing is kept between requests: a command server is started for each request and its process group
// is ended afterwards.
#include "core/json.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace dz::mcp {

struct RequestOptions {
    double timeout_sec = 25;           // the whole request, handshake included
    std::function<bool()> should_stop; // polled while waiting; true ends the request
};

// The error text of a request ended by `should_stop`.
inline constexpr std::string_view STOPPED_ERROR = "mcp request stopped";

// A command server (transport "command"): started from "command" and "args" without a shell, with a
// clean environment (a few neutral variables of the agent plus the server's own "env"), and spoken to with
// newline-delimited JSON-RPC over its standard streams.
OpResult command_request(const Json& server, std::string_view method, const Json& params,
                         const RequestOptions& opts);

// An HTTP server: each message is one POST to "endpoint" with the server's headers; answers come as JSON
// or as an event stream. Redirects are not followed, so the headers reach the configured endpoint only.
OpResult http_request(const Json& server, std::string_view method, const Json& params,
                      const RequestOptions& opts);

// Ends the process group of every command server still running (agent exit); answers how many.
std::size_t stop_all_command_servers();
// Command servers running now.
std::size_t running_command_servers();

} // namespace dz::mcp
