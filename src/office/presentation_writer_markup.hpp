#pragma once
// Text placed inside the XML parts the presentation writer builds, and inside other generated markup
// (the HTML tables of the table action).
#include <string>
#include <string_view>

namespace dz::office {

// & < > " ' escaped for character data and attribute values; invalid UTF-8 and the control characters
// XML 1.0 forbids are dropped.
std::string markup_escape(std::string_view text);

} // namespace dz::office
