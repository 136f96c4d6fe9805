#pragma once
// Registered providers with their defaults, as the views read them.
#include "core/json.hpp"

#include <string>
#include <utility>
#include <vector>

namespace dz::tasks {

Json default_snapshot_section(const std::string& name);
Json snapshot_section(const std::string& name);
const std::vector<std::pair<std::string, Json>>& runtime_field_defaults();
Json runtime_field(const std::string& field, const Json& fallback);
Json dashboard_section(const std::string& name);

} // namespace dz::tasks
