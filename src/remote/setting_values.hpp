#pragma once
// How the settings files of this module read loosely typed values.
#include "core/json.hpp"

namespace dz::remote {

// true/false, numbers, and the texts "true"/"1"/"yes"/"on" and "false"/"0"/"no"/"off"/""; anything else
// keeps `fallback`.
bool setting_flag(const Json& value, bool fallback);

} // namespace dz::remote
