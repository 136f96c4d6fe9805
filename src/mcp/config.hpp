#pragma once
// The MCP server file (mcp_servers.json): its normal shape, reading, writing, and the views that leave the
// process. Header and environment values are secrets: the file is owner-only and every view shows them as
// "__KEEP__" beside a masked copy, never in clear.
#include "core/json.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace dz::mcp {

namespace fs = std::filesystem;

inline constexpr std::string_view MCP_SERVERS_FILE_NAME = "mcp_servers.json";
// The settings round trip's marker for "keep the stored value".
inline constexpr std::string_view KEEP_MARKER = "__KEEP__";

fs::path mcp_servers_file(); // MCP_SERVERS_FILE: DATA/mcp_servers.json

// One server record in its exact shape and field order; null when it has no name.
Json normalize_mcp_server(const Json& raw);
// {"servers": [...]} from anything (records without a name dropped).
Json normalize_mcp_config(const Json& raw);

// Reads (with or without a byte-order mark), normalises and rewrites the file when it differs from its
// normal form. An unreadable file counts as empty.
Json ensure_mcp_config_file(const fs::path& path);
// Normalises `payload` and writes it whole (owner-only). "__KEEP__" header and environment values take the
// stored value of the same server, and only while that server still points at the same endpoint or
// command; otherwise the entry is dropped, so a stored secret never follows a server to a new target.
// Answers the saved configuration (unmasked; callers show `masked_mcp_config` of it).
Json save_mcp_config_file(const fs::path& path, const Json& payload);

// The configuration as it may be shown: header and environment values become "__KEEP__" and the masked
// values go to "headers_masked" / "env_masked".
Json masked_mcp_config(const Json& config);
Json masked_mcp_server(const Json& server);

// The settings payload: {"servers" (masked), "instructions"}.
Json build_mcp_payload(const fs::path& path);

} // namespace dz::mcp
