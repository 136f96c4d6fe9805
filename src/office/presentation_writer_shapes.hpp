#pragma once
// The drawing vocabulary of the presentation writer: one slide's shape tree in PresentationML, built from
// boxes in inches (text boxes, bullet lists, rounded panels, circles, lines, pictures, tables).
#include "office/themes.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace dz::office::pptx {

inline constexpr long EMU_PER_INCH = 914400;
// 13.333 × 7.5 in (16:9): room for layout coordinates up to 12.6 in across and 6.8 in down.
inline constexpr long SLIDE_WIDTH_EMU = 12192000;
inline constexpr long SLIDE_HEIGHT_EMU = 6858000;

long emu(double inches);

struct Box {
    double left, top, width, height; // inches
};
struct TextStyle {
    double size_pt;
    bool bold;
    Rgb colour;
};
struct TableColours {
    Rgb header_fill, header_text, body_fill, body_text;
};

// A picture placed on a slide; the package gives it its media name when the deck is saved.
struct PlacedPicture {
    std::string rel_id;
    std::string source; // file on disk
    std::string extension;
};

class SlideXml {
  public:
    void background(const Rgb& colour) { background_ = colour.hex(); }
    // One paragraph (one run) per line of `text`.
    void text_box(const Box& box, std::string_view text, const TextStyle& style);
    // One paragraph per item at level 0, with a bullet glyph.
    void bullet_box(const Box& box, const std::vector<std::string>& items, const TextStyle& style);
    // A rounded rectangle filled with `fill` and outlined in `line`.
    void panel(const Box& box, const Rgb& fill, const Rgb& line);
    // A rounded card holding a value line and a label line, centred.
    void stat_card(const Box& box, const Rgb& fill, std::string_view value, const TextStyle& value_style,
                   std::string_view label, const TextStyle& label_style);
    void circle(const Box& box, const Rgb& fill);
    void line(double x1, double y1, double x2, double y2, const Rgb& colour);
    void picture(const Box& box, const std::string& source, const std::string& extension);
    // `cells`: the header row first; rows shorter than the widest are padded with empty cells.
    void table(const Box& box, const std::vector<std::vector<std::string>>& cells,
               const TableColours& colours);

    std::string xml() const;
    const std::vector<PlacedPicture>& pictures() const { return pictures_; }

  private:
    int next_id() { return ++last_id_; }
    std::string background_;
    std::string shapes_;
    std::vector<PlacedPicture> pictures_;
    int last_id_ = 1; // id 1 is the shape tree itself
};

} // namespace dz::office::pptx
