#pragma once
// The `mcp` action: list the configured servers, list a server's tools, call a tool, send a raw
// JSON-RPC request, ping, or save the configuration.
#include "core/json.hpp"

#include <filesystem>
#include <functional>

namespace dz::mcp {

// Polled while a server request waits; true ends it (the task's stop control, once wired).
using StopCheck = std::function<bool()>;

// `execute_mcp_action(path, payload)` → (ok, result). Server records in results are masked.
OpResult execute_mcp_action(const std::filesystem::path& path, const Json& payload,
                            const StopCheck& should_stop = nullptr);
// Against MCP_SERVERS_FILE; the `mcp` object of an action (else the action itself). Errors become
// (false, their text).
OpResult execute_mcp_runtime(const Json& payload, const StopCheck& should_stop = nullptr);

} // namespace dz::mcp
