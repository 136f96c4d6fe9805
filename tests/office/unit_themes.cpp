/*
 * Checks the named palettes, colour parsing and the automation integer from the office themes.
 * Theme names match without regard to case, and an unknown or empty name falls back to the same
 * values as vivi. The graphite row shows that the story palette, the slide palette and the writer
 * background each fall back on their own. A colour is accepted as six hex digits with at most one
 * leading #, or as an array of three integers from 0 to 255; anything else gives 1e304e.
 */
#include "office/themes.hpp"

#include <gtest/gtest.h>

using dz::Json;
namespace office = dz::office;

namespace {

TEST(OfficeThemes, PalettesByNameWithTheDefaultForUnknownNames) {
    struct Case {
        const char* theme;
        const char* story_accent;
        const char* story_soft;
        const char* slide_ink;
        const char* writer_background;
    };
    const Case cases[] = {
        {"vivi", "0a84ff", "dcecff", "f5fbff", "0b1320"},
        {"glass", "2563eb", "e8f0ff", "13233a", "f4f7fb"},
        {"SUNSET", "f59e0b", "ffe0c2", "fff3ea", "2c153b"},
        // graphite has a story palette but no slide palette or writer background of its own
        {"graphite", "14b8a6", "d7faf5", "f5fbff", "0b1320"},
        {"neon", "0a84ff", "dcecff", "f5fbff", "0b1320"},
        {"", "0a84ff", "dcecff", "f5fbff", "0b1320"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.theme);
        EXPECT_EQ(office::story_palette(c.theme).accent.hex(), c.story_accent);
        EXPECT_EQ(office::story_palette(c.theme).soft.hex(), c.story_soft);
        EXPECT_EQ(office::slide_palette(c.theme).ink.hex(), c.slide_ink);
        EXPECT_EQ(office::writer_slide_background(c.theme).hex(), c.writer_background);
    }
}

TEST(OfficeThemes, ColourValuesAndTheirFallback) {
    struct Case {
        Json value;
        const char* hex;
    };
    const Case cases[] = {
        {"0a84ff", "0a84ff"},
        {"#0A84FF", "0a84ff"},
        {Json::array({255, 0, 16}), "ff0010"},
        {"0a84f", "1e304e"},                  // five digits
        {"0a84fg", "1e304e"},                 // not hexadecimal
        {"##0a84ff", "1e304e"},               // one "#" only
        {Json::array({256, 0, 0}), "1e304e"}, // out of range
        {Json::array({1.5, 0, 0}), "1e304e"}, // not an integer
        {Json::array({1, 2}), "1e304e"},
        {42, "1e304e"},
        {Json(), "1e304e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(office::parse_colour(c.value).hex(), c.hex);
    }
    // colour_or uses its fallback only for a missing value. An invalid value still parses to the
    // default 1e304e, as the next line shows.
    EXPECT_EQ(office::colour_or(Json(), office::Rgb{1, 2, 3}).hex(), "010203");
    EXPECT_EQ(office::colour_or("zz", office::Rgb{1, 2, 3}).hex(), "1e304e");
}

TEST(OfficeThemes, AutomationIntegerIsRedPlus256GreenPlus65536Blue) {
    EXPECT_EQ(office::parse_colour("0a84ff").automation_value(), 0x0a + 256L * 0x84 + 65536L * 0xff);
    // A default Rgb is 30, 48, 78 (1e304e), so its automation value is 30 + 256*48 + 65536*78 =
    // 5124126.
    EXPECT_EQ(office::Rgb{}.automation_value(), 30 + 256L * 48 + 65536L * 78);
}

} // namespace
