#pragma once
// The advanced settings: one read view of everything configurable (`get_advanced_settings_payload`) and
// one applier of a change by name (`apply_advanced_setting`). Both are free of any window code, so that
// the web console and the desktop panel share them.
//
// Stored secrets never leave in clear: provider key slots, bot tokens, channel secrets, MCP header values
// and the web API token read back as "__KEEP__" (or empty when nothing is stored), and "__KEEP__" written
// back keeps the stored value.
#include "core/json.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace dz::settings {

inline constexpr const char* KEEP_MARKER = "__KEEP__";

struct SettingResult {
    bool ok = false;
    std::string message;
};

// `get_advanced_settings_payload`: the settings payload (local model detection forced).
Json get_advanced_settings_payload();
// `apply_advanced_setting`: checks the value's type and range, then applies it. A refused or failed apply
// leaves every file it would have written as it was.
SettingResult apply_advanced_setting(const std::string& name, const Json& value);

// ---- owners of settings that live in modules above or beside this one --------------------------------
// A configuration saved by the module that owns its files ("REMOTE_CONTROL_CONFIG",
// "REMOTE_CHANNELS_CONFIG", "MCP_SERVERS_CONFIG", "WEB_SECURITY_CONFIG"). `save` gets the value with every
// "__KEEP__" already replaced by the stored secret; `after_save` runs once the change is kept (outside the
// file locks), for effects such as reopening a tunnel. Until an owner registers, applying the setting
// answers that it is not available.
struct SettingOwner {
    std::function<SettingResult(const Json&)> save;
    std::function<void()> after_save;
};
void register_setting_owner(const std::string& name, SettingOwner owner);

// A section of the payload filled by the module that owns it ("web_links", "agent_capabilities",
// "web_security" as the owner's normalised, unmasked object, "remote_control" / "remote_channels" /
// "mcp_settings" likewise). Secrets in what a provider returns are masked here all the same.
void register_settings_section(const std::string& key, std::function<Json()> provider);

// A live value of another module shown and edited here ("MIC_MUTED", "CAMERA_AI_COOLDOWN",
// "last_camera_ai_time"). Unregistered values are kept by this module.
struct LiveSetting {
    std::function<Json()> get;
    std::function<void(const Json&)> set;
};
void register_live_setting(const std::string& name, LiveSetting setting);

// A named constant of a module above this one, for the `constants` list.
void register_setting_constant(const std::string& name, std::function<Json()> value);

// The current value of a live setting (registered or kept here).
Json live_setting_value(const std::string& name);

// Shows the live values of this module in the runtime section of the agent state.
void register_settings();

// Forgets every registration and kept value (tests).
void reset_settings_registry();

// The files an apply of `name` may write, so that a failure can put them back.
std::vector<std::filesystem::path> files_written_by(const std::string& name);

} // namespace dz::settings
