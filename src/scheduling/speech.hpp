#pragma once
#include <string>

namespace dz::scheduling {

// No voice module is built into this program: an announcement is logged as not spoken.
void announce(const std::string& text);

} // namespace dz::scheduling
