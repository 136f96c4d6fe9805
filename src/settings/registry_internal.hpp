#pragma once
// The registrations of advanced_settings.hpp, as the rest of this module reads them.
#include "settings/advanced_settings.hpp"

#include <optional>
#include <utility>

namespace dz::settings {

// The registered provider of a payload section; an empty function when none.
std::function<Json()> section_provider(const std::string& key);
std::optional<SettingOwner> setting_owner(const std::string& name);
// Stores a live value (through its owner when one is registered).
void set_live_setting(const std::string& name, const Json& value);
std::vector<std::pair<std::string, std::function<Json()>>> registered_constants();

} // namespace dz::settings
