#pragma once
// The colour themes of generated documents, kept as data in one place: the story palettes (Word documents
// and the presentation writer), the slide palettes of presentations built through the office suite, and the
// slide backgrounds of the presentation writer.
#include "core/json.hpp"

#include <string>
#include <string_view>

namespace dz::office {

struct Rgb {
    int r = 30, g = 48, b = 78;
    bool operator==(const Rgb&) const = default;
    // "0a84ff" (lower-case, no "#")
    std::string hex() const;
    // The single integer an automation interface takes: r + 256·g + 65536·b.
    long automation_value() const { return r + 256L * g + 65536L * b; }
};

struct StoryPalette {
    Rgb bg, surface, accent, ink, muted, soft;
};
struct SlidePalette {
    Rgb bg, accent, ink, muted;
};

inline constexpr const char* DEFAULT_THEME = "vivi";

// `vivi`, `glass`, `sunset`, `graphite`; any other name (case-insensitive) gives `vivi`.
const StoryPalette& story_palette(std::string_view theme);
// `vivi`, `glass`, `sunset`; any other name gives `vivi`.
const SlidePalette& slide_palette(std::string_view theme);
// The writer's slide background: `vivi` 0b1320, `glass` f4f7fb, `sunset` 2c153b, any other name 0b1320.
Rgb writer_slide_background(std::string_view theme);

// A colour given as six hexadecimal digits (a leading "#" allowed) or a list of three integers 0–255;
// anything else gives the fallback (30, 48, 78).
Rgb parse_colour(const Json& value);
// The same, but a missing or null value gives `fallback` instead.
Rgb colour_or(const Json& value, const Rgb& fallback);

} // namespace dz::office
