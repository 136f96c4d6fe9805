#pragma once
// How the secret-holding configurations are shown in the settings payload (every stored secret as
// "__KEEP__" beside its masked form) and how a value sent back is resolved ("__KEEP__" replaced by the
// stored secret) before the owner saves it.
#include "core/json.hpp"

#include <string>
#include <vector>

namespace dz::settings {

// Secret fields of the remote channel entries.
const std::vector<std::string>& channel_secret_fields();

// "__KEEP__" when `value` holds a non-empty text (or number), else "".
std::string keep_marker_for(const Json& value);
std::string masked(const Json& value);
std::string text_of(const Json& value); // texts as they are, numbers printed, anything else ""

// ---- stored configurations, read by file name (the owner's reader is used when one is registered) ------
Json stored_telegram_settings(); // telegram_remote.json, the four settings fields
Json stored_remote_channels();   // remote_channels.json as {"channels": {...}}, the five known channels
Json stored_mcp_config();        // mcp_servers.json as {"servers": [...]}

// ---- views ----------------------------------------------------------------------------------------------
Json remote_control_view(const Json& telegram, const std::string& public_url);
Json remote_channels_view(const Json& channels_doc);
Json mcp_settings_view(const Json& mcp_payload);
Json web_security_view(const Json& security);
// One provider's key slots in the payload: `api_key`, `api_keys`, `api_key_slots`.
void fill_provider_key_view(Json& out, const Json& entry);

// ---- values sent back -----------------------------------------------------------------------------------
// The remote-control fields with a "__KEEP__" token replaced by the stored one.
Json resolve_remote_control(const Json& incoming, const Json& stored_telegram);
// The channels document with every "__KEEP__" secret replaced by the stored value.
Json resolve_remote_channels(const Json& incoming, const Json& stored_doc, const Json& stored_telegram);
// The MCP configuration with "__KEEP__" header and environment values replaced by the stored ones.
Json resolve_mcp_config(const Json& incoming, const Json& stored);
// The provider's slots after applying the sent `api_keys` / `api_key` over the stored ones.
std::vector<std::string> resolve_provider_slots(const Json& incoming, const Json& stored_entry);

// Every secret stored in the configuration files (provider keys, bot token, channel secrets, MCP header
// and environment values, the web API token, device tokens), for a last scrub of what leaves.
std::vector<std::string> stored_secrets();
// Replaces every occurrence of a secret inside the texts of `value` (keys included) by its masked form.
void scrub_secrets(Json& value, const std::vector<std::string>& secrets);
std::string scrub_secrets(std::string text, const std::vector<std::string>& secrets);

} // namespace dz::settings
