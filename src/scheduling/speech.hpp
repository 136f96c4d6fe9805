#pragma once
#include <string>

namespace dz::scheduling {

// Puts a text on the speak queue; without a voice module the announcement is skipped with a log line.
void announce(const std::string& text);

} // namespace dz::scheduling
