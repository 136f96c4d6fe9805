/*
 * Keeps the named colour tables as constexpr data and looks them up by name without regard to
 * case, using the first entry of each table as the fallback for any unknown name. Lookups return
 * references into these static arrays, so callers can keep them for the whole run. parse_colour
 * turns a JSON string or three-element array into an Rgb and returns the default-constructed Rgb
 * for any malformed input.
 */
#include "office/themes.hpp"

#include <array>
#include <cctype>
#include <fmt/format.h>

namespace dz::office {
namespace {

// Unpacks 0xRRGGBB, so 0x123456 gives (18, 52, 86).
constexpr Rgb hex_rgb(unsigned v) {
    return Rgb{static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff),
               static_cast<int>(v & 0xff)};
}

struct NamedStory {
    std::string_view name;
    StoryPalette palette;
};
// Entry order matters, because find_named falls back to the first entry.
constexpr std::array<NamedStory, 4> STORY_PALETTES{{
    {"vivi",
     {hex_rgb(0x0b1320), hex_rgb(0xeef5ff), hex_rgb(0x0a84ff), hex_rgb(0x10233a), hex_rgb(0x5d6f84),
      hex_rgb(0xdcecff)}},
    {"glass",
     {hex_rgb(0xf4f7fb), hex_rgb(0xffffff), hex_rgb(0x2563eb), hex_rgb(0x13233a), hex_rgb(0x5f6b7a),
      hex_rgb(0xe8f0ff)}},
    {"sunset",
     {hex_rgb(0x2c153b), hex_rgb(0xfff4eb), hex_rgb(0xf59e0b), hex_rgb(0x2d1f2b), hex_rgb(0x83615d),
      hex_rgb(0xffe0c2)}},
    {"graphite",
     {hex_rgb(0x111827), hex_rgb(0xf3f4f6), hex_rgb(0x14b8a6), hex_rgb(0x152033), hex_rgb(0x667085),
      hex_rgb(0xd7faf5)}},
}};

struct NamedSlide {
    std::string_view name;
    SlidePalette palette;
};
constexpr std::array<NamedSlide, 3> SLIDE_PALETTES{{
    {"vivi", {hex_rgb(0x0b1320), hex_rgb(0x6cc5ff), hex_rgb(0xf5fbff), hex_rgb(0xc4d7ec)}},
    {"glass", {hex_rgb(0xf4f7fb), hex_rgb(0x3b82f6), hex_rgb(0x13233a), hex_rgb(0x516074)}},
    {"sunset", {hex_rgb(0x2c153b), hex_rgb(0xf59e0b), hex_rgb(0xfff3ea), hex_rgb(0xf8d4b4)}},
}};

struct NamedBackground {
    std::string_view name;
    Rgb colour;
};
constexpr std::array<NamedBackground, 3> WRITER_BACKGROUNDS{{
    {"vivi", hex_rgb(0x0b1320)},
    {"glass", hex_rgb(0xf4f7fb)},
    {"sunset", hex_rgb(0x2c153b)},
}};

// Only `a` is lower-cased; every table name is already lower-case, so "Glass" matches "glass".
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

// Linear scan that returns table.front() when nothing matches, so an empty name also gets the
// first entry.
template <typename Table> const auto& find_named(const Table& table, std::string_view name) {
    for (const auto& entry : table)
        if (same_name(name, entry.name)) return entry;
    return table.front();
}

// Returns -1 for any character outside 0–9, a–f and A–F.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

// Two lower-case digits per channel: (10, 132, 255) gives "0a84ff".
std::string Rgb::hex() const {
    return fmt::format("{:02x}{:02x}{:02x}", r, g, b);
}

const StoryPalette& story_palette(std::string_view theme) {
    return find_named(STORY_PALETTES, theme).palette;
}

const SlidePalette& slide_palette(std::string_view theme) {
    return find_named(SLIDE_PALETTES, theme).palette;
}

Rgb writer_slide_background(std::string_view theme) {
    return find_named(WRITER_BACKGROUNDS, theme).colour;
}

Rgb parse_colour(const Json& value) {
    if (value.is_string()) {
        std::string_view text = value.get_ref<const std::string&>();
        // One leading "#" is stripped, and the rest must be exactly six hex digits, e.g. "#1A2b3C"
        // gives (26, 43, 60); a bad digit or any other length gives Rgb{}.
        if (!text.empty() && text.front() == '#') text.remove_prefix(1);
        if (text.size() == 6) {
            unsigned v = 0;
            for (char c : text) {
                const int d = hex_digit(c);
                if (d < 0) return Rgb{};
                v = v * 16 + static_cast<unsigned>(d);
            }
            return hex_rgb(v);
        }
        return Rgb{};
    }
    if (value.is_array() && value.size() == 3) {
        int parts[3];
        for (int i = 0; i < 3; ++i) {
            const Json& p = value[static_cast<std::size_t>(i)];
            // Only integer JSON numbers count, so 12.0 or "12" rejects the whole colour, and each
            // part must lie in 0–255.
            if (!p.is_number_integer() && !p.is_number_unsigned()) return Rgb{};
            const auto n = p.get<long long>();
            if (n < 0 || n > 255) return Rgb{};
            parts[i] = static_cast<int>(n);
        }
        return Rgb{parts[0], parts[1], parts[2]};
    }
    return Rgb{};
}

Rgb colour_or(const Json& value, const Rgb& fallback) {
    // Only null falls back to `fallback`; a value that is present but malformed yields Rgb{}, not
    // `fallback`.
    if (value.is_null()) return fallback;
    return parse_colour(value);
}

} // namespace dz::office
