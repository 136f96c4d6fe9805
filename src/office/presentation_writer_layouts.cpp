/*
 * Turns one slide description into a SlideXml. compose_slide picks the slide's theme, or the
 * deck's when the slide names none, and derives the colours with slide_colours. It then paints the
 * background and draws either the standard layout or the designed layout named by `layout`, then
 * pictures and statistic cards. Colours the slide gives are used as they are; palette colours for
 * text placed straight on the background pass through readable_on, which compares
 * relative-luminance contrast ratios. Texts are read through first_text and text_items, which trim
 * and drop blanks, so an absent, null or blank value counts as not given.
 */
#include "office/presentation_writer_layouts.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "office/presentation_writer_images.hpp"
#include "office/themes.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace dz::office::pptx {

namespace {

constexpr Rgb WHITE{255, 255, 255};
// Default fill and label colour of a statistic card; a card's own `color` and `label_color`
// replace them.
constexpr Rgb STAT_FILL{0x6c, 0xc5, 0xff};
constexpr Rgb STAT_LABEL{0xee, 0xf8, 0xff};

// Text that sits straight on a dark slide falls back to the light ink and muted tones of the slide
// palettes; on a light slide, to the dark ones of the default story palette.
constexpr Rgb LIGHT_INK{0xf5, 0xfb, 0xff};
constexpr Rgb LIGHT_MUTED{0xc4, 0xd7, 0xec};
constexpr Rgb DARK_INK{0x10, 0x23, 0x3a};
constexpr Rgb DARK_MUTED{0x5d, 0x6f, 0x84};

// Picture boxes of the standard layout, in order: one wide, two small below it.
constexpr Box PICTURE_BOXES[] = {{7.0, 1.45, 5.5, 2.35}, {7.0, 4.0, 2.65, 1.9}, {9.85, 4.0, 2.65, 1.9}};
// Shared by the standard and section-break layouts.
constexpr Box BULLET_BOX{0.65, 1.55, 5.8, 3.8};

// Null gives an empty text, so a null key reads as not given; values that are not strings go
// through text_form.
std::string text_of(const Json& v) {
    if (v.is_null()) return "";
    return v.is_string() ? v.get<std::string>() : text_form(v);
}

// The first of `keys` whose value has a non-empty text.
std::string first_text(const Json& spec, std::initializer_list<const char*> keys) {
    // A key that is present but blank falls through to the next one. For example, {"quote": " ",
    // "text": "Hi"} read with quote, text, title gives "Hi".
    for (const char* key : keys) {
        const Json* v = json_get(spec, key);
        if (!v) continue;
        std::string t = trim(text_of(*v));
        if (!t.empty()) return t;
    }
    return "";
}

// A list's items as texts (an object item by its title, label or text), blanks dropped; a text gives its
// non-blank lines.
std::vector<std::string> text_items(const Json* value) {
    std::vector<std::string> out;
    if (!value) return out;
    if (value->is_string()) {
        for (const auto& line : split(value->get<std::string>(), '\n'))
            if (!trim(line).empty()) out.push_back(trim(line));
        return out;
    }
    // A single number, boolean or object given as the whole value yields no items.
    if (!value->is_array()) return out;
    for (const Json& item : *value) {
        std::string t = item.is_object() ? first_text(item, {"title", "label", "text"}) : trim(text_of(item));
        // An object with none of those keys is still kept, shown whole through text_form.
        if (t.empty() && item.is_object()) t = text_form(item);
        if (!t.empty()) out.push_back(t);
    }
    return out;
}

// Relative luminance of an sRGB colour: each channel is linearised, then weighted, so white gives
// 1 and black 0.
double luminance(const Rgb& c) {
    const auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

// Ranges from 1 for equal luminance to 21 for black on white, (1 + 0.05) / (0 + 0.05).
double contrast(const Rgb& a, const Rgb& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Filled once per slide by slide_colours and passed to every layout function.
struct Colours {
    Rgb background;
    Rgb ink, muted, accent;          // on white panels and cards
    Rgb ink_bg, muted_bg, bullet_bg; // straight on the slide background
    StoryPalette story;
};

Colours slide_colours(const Json& spec, const std::string& theme) {
    Colours c;
    c.story = story_palette(theme);
    const Json* bg = json_get(spec, "background_color");
    // A background_color given as null counts as absent, and the theme's slide background is used.
    c.background = bg && !bg->is_null() ? parse_colour(*bg) : writer_slide_background(theme);
    const Json* title_colour = json_get(spec, "title_color");
    const Json* subtitle_colour = json_get(spec, "subtitle_color");
    const Json* bullet_colour = json_get(spec, "bullet_color");
    const auto given = [](const Json* v) { return v && !v->is_null(); };
    c.ink = given(title_colour) ? parse_colour(*title_colour) : c.story.ink;
    c.muted = given(subtitle_colour) ? parse_colour(*subtitle_colour) : c.story.muted;
    const Json* accent = json_get(spec, "accent_color");
    c.accent = given(accent) ? parse_colour(*accent) : c.story.accent;
    // A colour the slide asks for is kept as it is; the palette's own tones are adjusted to the background.
    c.ink_bg = given(title_colour) ? c.ink : readable_on(c.ink, c.background, LIGHT_INK, DARK_INK);
    c.muted_bg =
        given(subtitle_colour) ? c.muted : readable_on(c.muted, c.background, LIGHT_MUTED, DARK_MUTED);
    // Bullets without their own colour follow the title colour as adjusted to the background.
    c.bullet_bg = given(bullet_colour) ? parse_colour(*bullet_colour) : c.ink_bg;
    return c;
}

// Each element is drawn only when its text is non-empty. "notes" or "speaker_notes" become visible
// text on the slide.
void standard_layout(SlideXml& slide, const Json& spec, const Colours& c) {
    if (auto t = first_text(spec, {"title"}); !t.empty())
        slide.text_box({0.55, 0.32, 7.4, 0.6}, t, {24, true, c.ink_bg});
    if (auto t = first_text(spec, {"subtitle"}); !t.empty())
        slide.text_box({0.65, 0.92, 7.0, 0.4}, t, {14, false, c.muted_bg});
    if (auto items = text_items(json_get(spec, "bullets")); !items.empty())
        slide.bullet_box(BULLET_BOX, items, {20, false, c.bullet_bg});
    if (auto t = first_text(spec, {"notes", "speaker_notes"}); !t.empty())
        slide.text_box({0.65, 4.95, 5.8, 0.7}, t, {12, false, c.muted_bg});
    // The header row comes from `columns` when it is a non-empty array, then one row per entry of
    // `rows`. A row that is not an array becomes a one-cell row: rows ["a", ["b", "c"]] give [[a],
    // [b, c]]. An object `table` is drawn even when neither key gives a row.
    const Json* table = json_get(spec, "table");
    if (table && table->is_object()) {
        std::vector<std::vector<std::string>> cells;
        const auto add_row = [&](const Json& row) {
            std::vector<std::string> out;
            if (row.is_array())
                for (const Json& v : row)
                    out.push_back(text_of(v));
            else
                out.push_back(text_of(row));
            cells.push_back(std::move(out));
        };
        if (const Json* cols = json_get(*table, "columns"); cols && cols->is_array() && !cols->empty())
            add_row(*cols);
        if (const Json* rows = json_get(*table, "rows"); rows && rows->is_array())
            for (const Json& row : *rows)
                add_row(row);
        slide.table({0.65, 1.55, 5.9, 2.5}, cells, {c.story.soft, c.story.ink, c.story.surface, c.story.ink});
    }
}

// Title and subtitle placement used by the comparison and timeline layouts.
void title_pair(SlideXml& slide, const Json& spec, const Colours& c) {
    if (auto t = first_text(spec, {"title"}); !t.empty())
        slide.text_box({0.65, 0.35, 8.0, 0.55}, t, {24, true, c.ink_bg});
    if (auto t = first_text(spec, {"subtitle"}); !t.empty())
        slide.text_box({0.65, 0.92, 8.5, 0.4}, t, {13, false, c.muted_bg});
}

// An accent bar runs across the top, with title and subtitle set lower than in the standard
// layout. Bullets are cut to the first four and use the title colour, not bullet_color.
void section_break_layout(SlideXml& slide, const Json& spec, const Colours& c) {
    slide.panel({0.6, 0.55, 12.0, 0.22}, c.accent, c.accent);
    if (auto t = first_text(spec, {"title"}); !t.empty())
        slide.text_box({0.75, 1.5, 11.0, 1.0}, t, {28, true, c.ink_bg});
    if (auto t = first_text(spec, {"subtitle"}); !t.empty())
        slide.text_box({0.85, 2.55, 9.6, 0.55}, t, {15, false, c.muted_bg});
    auto items = text_items(json_get(spec, "bullets"));
    if (items.size() > 4) items.resize(4);
    if (!items.empty()) slide.bullet_box(BULLET_BOX, items, {20, false, c.ink_bg});
}

// The texts sit on a white panel, so they use ink and accent rather than the background-adjusted
// colours.
void quote_layout(SlideXml& slide, const Json& spec, const Colours& c) {
    slide.panel({0.85, 1.35, 11.2, 4.15}, WHITE, c.accent);
    if (auto t = first_text(spec, {"quote", "text", "title"}); !t.empty())
        slide.text_box({1.2, 1.8, 10.4, 2.25}, t, {24, true, c.ink});
    if (auto t = first_text(spec, {"attribution", "subtitle"}); !t.empty())
        slide.text_box({1.25, 4.45, 8.2, 0.4}, t, {12, false, c.accent});
}

struct Column {
    std::string title;
    std::vector<std::string> items;
};

// Takes at most two object entries of `columns`, each with items from "items", else "bullets";
// non-objects are skipped. Without any, bullets are split: the first three go to Option A and the
// next three to Option B. When fewer than four bullets exist, B repeats A. For example, 5 bullets
// give A = 1–3 and B = 4–5, and 2 bullets give both columns bullets 1–2.
std::vector<Column> comparison_columns(const Json& spec) {
    std::vector<Column> columns;
    if (const Json* given = json_get(spec, "columns"); given && given->is_array()) {
        for (const Json& col : *given) {
            if (!col.is_object()) continue;
            const Json* items = json_get(col, "items");
            columns.push_back(
                {first_text(col, {"title"}), text_items(items ? items : json_get(col, "bullets"))});
            if (columns.size() == 2) break;
        }
    }
    if (!columns.empty()) return columns;
    const auto bullets = text_items(json_get(spec, "bullets"));
    const auto span = [&](std::size_t from, std::size_t to) {
        return std::vector<std::string>(bullets.begin() + static_cast<long>(std::min(from, bullets.size())),
                                        bullets.begin() + static_cast<long>(std::min(to, bullets.size())));
    };
    auto second = span(3, 6);
    if (second.empty()) second = span(0, 3);
    return {{"Option A", span(0, 3)}, {"Option B", second}};
}

// Columns are 6.0 apart, with left edges 0.65 and 6.65; an untitled column is named by its
// position, "Option 1" or "Option 2".
void comparison_layout(SlideXml& slide, const Json& spec, const Colours& c) {
    title_pair(slide, spec, c);
    const auto columns = comparison_columns(spec);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const double left = 0.65 + 6.0 * static_cast<double>(i);
        slide.panel({left, 1.55, 5.35, 4.4}, WHITE, c.accent);
        const std::string title =
            columns[i].title.empty() ? fmt::format("Option {}", i + 1) : columns[i].title;
        slide.text_box({left + 0.25, 1.8, 4.8, 0.45}, title, {18, true, c.accent});
        if (!columns[i].items.empty())
            slide.bullet_box({left + 0.2, 2.35, 4.9, 2.9}, columns[i].items, {16, false, c.ink});
    }
}

// Items come from the first of timeline, steps or bullets that yields any; at most five are drawn
// along the accent line. The left edges are 0.9 + 2.35 i, so the fifth sits at 10.3, each with its
// number above it.
void timeline_layout(SlideXml& slide, const Json& spec, const Colours& c) {
    std::vector<std::string> items;
    for (const char* key : {"timeline", "steps", "bullets"}) {
        items = text_items(json_get(spec, key));
        if (!items.empty()) break;
    }
    title_pair(slide, spec, c);
    slide.line(1.1, 3.15, 11.8, 3.15, c.accent);
    for (std::size_t i = 0; i < items.size() && i < 5; ++i) {
        const double left = 0.9 + 2.35 * static_cast<double>(i);
        slide.circle({left, 2.82, 0.42, 0.42}, c.accent);
        slide.text_box({left - 0.1, 2.0, 1.2, 0.5}, std::to_string(i + 1), {12, true, c.accent});
        slide.text_box({left - 0.15, 3.45, 1.6, 1.3}, items[i], {12, false, c.ink_bg});
    }
}

// The title sits straight on the background; the note, from closing_note, then notes, then
// subtitle, sits on a white panel that is drawn even without a note.
void closing_layout(SlideXml& slide, const Json& spec, const Colours& c) {
    if (auto t = first_text(spec, {"title"}); !t.empty())
        slide.text_box({0.7, 0.7, 10.0, 0.8}, t, {30, true, c.ink_bg});
    slide.panel({0.75, 1.9, 11.0, 2.0}, WHITE, c.accent);
    if (auto t = first_text(spec, {"closing_note", "notes", "subtitle"}); !t.empty())
        slide.text_box({1.05, 2.2, 10.2, 1.2}, t, {18, false, c.ink});
}

// Paths come from image_path first, then each entry of images. Refused files are skipped with a
// warning and do not use up a box. Once the three boxes are filled, the remaining paths are not
// checked at all. For example, a missing first path and two good ones fill the wide box and the
// first small box.
void pictures(SlideXml& slide, const Json& spec, std::vector<std::string>& warnings) {
    std::vector<std::string> paths;
    if (auto p = first_text(spec, {"image_path"}); !p.empty()) paths.push_back(p);
    if (const Json* images = json_get(spec, "images"); images && images->is_array())
        for (const Json& item : *images) {
            const std::string p =
                item.is_object() ? first_text(item, {"path", "image_path"}) : trim(text_of(item));
            if (!p.empty()) paths.push_back(p);
        }
    std::size_t placed = 0;
    for (const auto& path : paths) {
        if (placed == std::size(PICTURE_BOXES)) break;
        const ImageCheck check = check_image_file(path);
        if (!check.ok) {
            warnings.push_back(fmt::format("image skipped ({}): {}", check.problem, path));
            log_warn(fmt::format("[OFFICE][image_skipped] {} ({})", path, check.problem), "office");
            continue;
        }
        slide.picture(PICTURE_BOXES[placed++], path, check.extension);
    }
}

// Up to three object entries become cards along the bottom, at left edges 0.65 + 2.25 i.
// Non-objects are skipped without taking a place, and a card without value or number shows "-".
void stat_cards(SlideXml& slide, const Json& spec) {
    const Json* stats = json_get(spec, "stats");
    if (!stats || !stats->is_array()) return;
    std::size_t i = 0;
    for (const Json& item : *stats) {
        if (!item.is_object()) continue;
        if (i == 3) break;
        std::string value = first_text(item, {"value", "number"});
        if (value.empty()) value = "-";
        const Json* fill = json_get(item, "color");
        const Json* value_colour = json_get(item, "value_color");
        const Json* label_colour = json_get(item, "label_color");
        // A present colour key goes through colour_or with the default as its fallback; an absent
        // key keeps the default.
        const auto colour = [](const Json* v, const Rgb& fallback) {
            return v ? colour_or(*v, fallback) : fallback;
        };
        slide.stat_card({0.65 + 2.25 * static_cast<double>(i), 5.7, 2.0, 1.1}, colour(fill, STAT_FILL), value,
                        {20, true, colour(value_colour, WHITE)}, first_text(item, {"label", "title"}),
                        {10, false, colour(label_colour, STAT_LABEL)});
        ++i;
    }
}

using LayoutFn = void (*)(SlideXml&, const Json&, const Colours&);
struct SpecialLayout {
    std::string_view name;
    LayoutFn draw;
};
// Matched by exact name after the slide's layout is lowercased; any other name, or none, gives the
// standard layout.
constexpr SpecialLayout SPECIAL_LAYOUTS[] = {
    {"section_break", section_break_layout}, {"quote", quote_layout},     {"comparison", comparison_layout},
    {"timeline", timeline_layout},           {"closing", closing_layout},
};

} // namespace

// Returns `colour` when its contrast with the background is at least 4.5, else the better of
// `light` and `dark`. For example, on a white background, dark text has a contrast near 21 and
// almost-white text near 1, so a pale palette colour is replaced by `dark`.
Rgb readable_on(const Rgb& colour, const Rgb& background, const Rgb& light, const Rgb& dark) {
    if (contrast(colour, background) >= 4.5) return colour;
    return contrast(light, background) >= contrast(dark, background) ? light : dark;
}

// Warnings only come from pictures; unknown keys in `spec` are ignored.
SlideXml compose_slide(const Json& spec, const std::string& deck_theme, std::vector<std::string>& warnings) {
    std::string theme = first_text(spec, {"theme"});
    if (theme.empty()) theme = deck_theme;
    const Colours colours = slide_colours(spec, theme);
    SlideXml slide;
    slide.background(colours.background);
    const std::string layout = to_lower(first_text(spec, {"layout"}));
    const auto special = std::find_if(std::begin(SPECIAL_LAYOUTS), std::end(SPECIAL_LAYOUTS),
                                      [&](const SpecialLayout& l) { return l.name == layout; });
    // The standard path always calls pictures and stat_cards; each draws nothing when its keys are
    // absent.
    if (special == std::end(SPECIAL_LAYOUTS)) {
        standard_layout(slide, spec, colours);
        pictures(slide, spec, warnings);
        stat_cards(slide, spec);
        return slide;
    }
    special->draw(slide, spec, colours);
    // Designed layouts show pictures and statistics only when the slide gives them explicitly.
    if (json_get(spec, "images")) pictures(slide, spec, warnings);
    if (json_get(spec, "stats")) stat_cards(slide, spec);
    return slide;
}

} // namespace dz::office::pptx
