#pragma once
// An 8x8 bitmap font for printable ASCII (0x20-0x7E), one byte per row, bit 0 the leftmost pixel.
// Characters outside that range are drawn as "?".
#include <array>
#include <cstdint>

namespace dz::webtools {

using Glyph = std::array<std::uint8_t, 8>;
const Glyph& glyph_for(char32_t ch);

} // namespace dz::webtools
