#pragma once

namespace dz::mcp {

// Registers the `mcp` action and the `mcp_action` helper offered to Python code, marks the MCP server
// file as a secret file and makes sure it exists.
void register_mcp();

// Ends every command server still running (the agent is exiting).
void stop_mcp_servers();

} // namespace dz::mcp
