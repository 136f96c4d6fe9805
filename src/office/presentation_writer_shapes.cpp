/*
 * Builds one slide's PresentationML as text. Each SlideXml drawing call converts its inch boxes to
 * EMU through emu, renders a complete shape element with the local helpers and appends it to
 * shapes_, so shapes stack in call order with later ones drawn on top. Every shape takes the next
 * id from next_id, and picture also records a PlacedPicture whose relationship id is embedded in
 * the shape and returned by pictures(). xml() wraps the shapes, the optional background and the
 * namespace declarations into a full slide document, and can be called any number of times.
 */
#include "office/presentation_writer_shapes.hpp"

#include "core/text.hpp"
#include "office/presentation_writer_markup.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace dz::office::pptx {

namespace {

// Declared once on the root p:sld element by xml(); the a:, r: and p: prefixes in every shape
// fragment rely on it, because the fragments carry no declarations of their own.
constexpr std::string_view NAMESPACES =
    R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
    R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main")";

// The colour is written as the six lower-case hex digits from Rgb::hex, the form srgbClr's val
// takes.
std::string fill_xml(const Rgb& colour) {
    return fmt::format(R"(<a:solidFill><a:srgbClr val="{}"/></a:solidFill>)", colour.hex());
}

// Offset and extent are in EMU; for example, a box 1.5 in from the left gives x=1371600.
std::string xfrm_xml(const Box& box) {
    return fmt::format(R"(<a:xfrm><a:off x="{}" y="{}"/><a:ext cx="{}" cy="{}"/></a:xfrm>)", emu(box.left),
                       emu(box.top), emu(box.width), emu(box.height));
}

// sz is in hundredths of a point, so 18 pt gives 1800 and 10.5 pt gives 1050; b is written as 0 or
// 1, and the text is escaped.
std::string run_xml(std::string_view text, const TextStyle& style) {
    return fmt::format(R"(<a:r><a:rPr lang="en-US" sz="{}" b="{}" dirty="0">{}</a:rPr><a:t>{}</a:t></a:r>)",
                       std::lround(style.size_pt * 100), style.bold ? 1 : 0, fill_xml(style.colour),
                       markup_escape(text));
}

// Each line becomes its own paragraph carrying the optional paragraph properties `ppr`; a trailing
// carriage return is dropped, so CRLF text gives the same paragraphs as LF text.
std::string paragraphs_xml(std::string_view text, const TextStyle& style, std::string_view ppr = "") {
    std::string out;
    for (const std::string& line : split(text, '\n')) {
        std::string body = line;
        if (!body.empty() && body.back() == '\r') body.pop_back();
        out += "<a:p>";
        out += ppr;
        // An empty line gets only an end-of-paragraph mark with the style's size instead of an
        // empty run.
        out += body.empty()
                   ? fmt::format(R"(<a:endParaRPr lang="en-US" sz="{}"/>)", std::lround(style.size_pt * 100))
                   : run_xml(body, style);
        out += "</a:p>";
    }
    return out;
}

// noAutofit keeps the text from resizing the shape, and `anchor` is the vertical anchor ("t" top,
// "ctr" centre); an empty `paragraphs` still yields one empty paragraph, because a text body needs
// at least one.
std::string text_body_xml(const std::string& paragraphs, std::string_view anchor = "t") {
    return fmt::format(R"(<p:txBody><a:bodyPr wrap="square" rtlCol="0" anchor="{}"><a:noAutofit/></a:bodyPr>)"
                       R"(<a:lstStyle/>{}</p:txBody>)",
                       anchor, paragraphs.empty() ? "<a:p><a:endParaRPr lang=\"en-US\"/></a:p>" : paragraphs);
}

// Shared shape skeleton: the name gets the id appended (e.g. "Panel 3"), txBox marks text boxes,
// `fill_and_line` follows the geometry inside spPr, and `body` is empty for shapes without text.
std::string shape_xml(int id, std::string_view name, bool text_box, const Box& box, std::string_view geometry,
                      const std::string& fill_and_line, const std::string& body) {
    return fmt::format(R"(<p:sp><p:nvSpPr><p:cNvPr id="{}" name="{} {}"/><p:cNvSpPr{}/><p:nvPr/></p:nvSpPr>)"
                       R"(<p:spPr>{}<a:prstGeom prst="{}"><a:avLst/></a:prstGeom>{}</p:spPr>{}</p:sp>)",
                       id, name, id, text_box ? R"( txBox="1")" : "", xfrm_xml(box), geometry, fill_and_line,
                       body);
}

} // namespace

// Rounds to the nearest EMU: 0.5 in gives 457200.
long emu(double inches) {
    return std::lround(inches * EMU_PER_INCH);
}

void SlideXml::text_box(const Box& box, std::string_view text, const TextStyle& style) {
    shapes_ += shape_xml(next_id(), "TextBox", true, box, "rect", "<a:noFill/>",
                         text_body_xml(paragraphs_xml(text, style)));
}

void SlideXml::bullet_box(const Box& box, const std::vector<std::string>& items, const TextStyle& style) {
    // A hanging indent of a quarter inch keeps wrapped lines aligned with the text after the glyph.
    const std::string ppr = R"(<a:pPr marL="228600" lvl="0" indent="-228600"><a:spcBef><a:spcPts val="600"/>)"
                            R"(</a:spcBef><a:buFont typeface="Arial"/><a:buChar char="&#8226;"/></a:pPr>)";
    std::string paragraphs;
    // An empty item still gets a bullet paragraph with an empty run; no items at all give the
    // single empty paragraph from text_body_xml.
    for (const std::string& item : items) {
        // Line breaks inside an item stay inside its paragraph.
        paragraphs += "<a:p>" + ppr + run_xml(replace_all(item, "\n", " "), style) + "</a:p>";
    }
    shapes_ += shape_xml(next_id(), "Bullets", true, box, "rect", "<a:noFill/>", text_body_xml(paragraphs));
}

// The outline is 12700 EMU (one point) wide in colour `line`, and the shape has no text body.
void SlideXml::panel(const Box& box, const Rgb& fill, const Rgb& line) {
    shapes_ += shape_xml(next_id(), "Panel", false, box, "roundRect",
                         fill_xml(fill) + R"(<a:ln w="12700">)" + fill_xml(line) + "</a:ln>", "");
}

void SlideXml::stat_card(const Box& box, const Rgb& fill, std::string_view value,
                         const TextStyle& value_style, std::string_view label, const TextStyle& label_style) {
    // Value and label are centred horizontally and the body is anchored in the middle; the outline
    // uses the fill colour, so no separate border shows, and an empty label adds no paragraph.
    const std::string centred = R"(<a:pPr algn="ctr"/>)";
    std::string paragraphs = paragraphs_xml(value, value_style, centred);
    if (!label.empty()) paragraphs += paragraphs_xml(label, label_style, centred);
    shapes_ += shape_xml(next_id(), "Stat", false, box, "roundRect",
                         fill_xml(fill) + R"(<a:ln w="12700">)" + fill_xml(fill) + "</a:ln>",
                         text_body_xml(paragraphs, "ctr"));
}

// The shape has no outline and no text; the box bounds the ellipse, so a square box gives a
// circle.
void SlideXml::circle(const Box& box, const Rgb& fill) {
    shapes_ +=
        shape_xml(next_id(), "Node", false, box, "ellipse", fill_xml(fill) + "<a:ln><a:noFill/></a:ln>", "");
}

void SlideXml::line(double x1, double y1, double x2, double y2, const Rgb& colour) {
    const int id = next_id();
    // The frame must have a non-negative size, so it starts at the smaller corner with the
    // absolute span, and the flips restore the direction: (3,1)→(1,2) gives offset (1,1) in,
    // extent 2×1 in and flipH only.
    const bool flip_h = x2 < x1, flip_v = y2 < y1;
    shapes_ += fmt::format(
        R"(<p:cxnSp><p:nvCxnSpPr><p:cNvPr id="{}" name="Connector {}"/><p:cNvCxnSpPr/><p:nvPr/></p:nvCxnSpPr>)"
        R"(<p:spPr><a:xfrm{}{}><a:off x="{}" y="{}"/><a:ext cx="{}" cy="{}"/></a:xfrm>)"
        R"(<a:prstGeom prst="line"><a:avLst/></a:prstGeom><a:ln w="28575">{}</a:ln></p:spPr></p:cxnSp>)",
        id, id, flip_h ? R"( flipH="1")" : "", flip_v ? R"( flipV="1")" : "", emu(std::min(x1, x2)),
        emu(std::min(y1, y2)), emu(std::fabs(x2 - x1)), emu(std::fabs(y2 - y1)), fill_xml(colour));
}

void SlideXml::picture(const Box& box, const std::string& source, const std::string& extension) {
    const int id = next_id();
    // rId1 is the slide's layout.
    const std::string rel = fmt::format("rId{}", pictures_.size() + 2);
    pictures_.push_back({rel, source, extension});
    shapes_ += fmt::format(
        R"(<p:pic><p:nvPicPr><p:cNvPr id="{}" name="Picture {}"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr>)"
        R"(<p:blipFill><a:blip r:embed="{}"/><a:stretch><a:fillRect/></a:stretch></p:blipFill>)"
        R"(<p:spPr>{}<a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr></p:pic>)",
        id, id, rel, xfrm_xml(box));
}

void SlideXml::table(const Box& box, const std::vector<std::vector<std::string>>& cells,
                     const TableColours& colours) {
    // The column count is the longest row's length; when there are no rows or every row is empty,
    // nothing is drawn and no id is used.
    std::size_t columns = 0;
    for (const auto& row : cells)
        columns = std::max(columns, row.size());
    if (cells.empty() || columns == 0) return;
    // Integer division can drop a remainder, so the frame extent is rebuilt from col_w·columns: a
    // 1 in box with 7 columns gives 130628 EMU per column and a frame 914396 EMU wide, 4 EMU short
    // of the box.
    const long col_w = emu(box.width) / static_cast<long>(columns);
    const long row_h = emu(box.height) / static_cast<long>(cells.size());
    const int id = next_id();
    std::string grid;
    for (std::size_t c = 0; c < columns; ++c)
        grid += fmt::format(R"(<a:gridCol w="{}"/>)", col_w);
    std::string rows;
    for (std::size_t r = 0; r < cells.size(); ++r) {
        // Only row 0 is styled as the header (bold, in header colours), and every cell uses 12 pt
        // whatever the box size.
        const bool header = r == 0;
        const TextStyle style{12, header, header ? colours.header_text : colours.body_text};
        rows += fmt::format(R"(<a:tr h="{}">)", row_h);
        for (std::size_t c = 0; c < columns; ++c) {
            // Short rows are padded with empty cells, so each row has exactly `columns` cells to
            // match the grid.
            const std::string text = c < cells[r].size() ? cells[r][c] : std::string();
            rows += "<a:tc><a:txBody><a:bodyPr/><a:lstStyle/>" + paragraphs_xml(text, style) +
                    "</a:txBody><a:tcPr>" + fill_xml(header ? colours.header_fill : colours.body_fill) +
                    "</a:tcPr></a:tc>";
        }
        rows += "</a:tr>";
    }
    shapes_ += fmt::format(
        R"(<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="{}" name="Table {}"/><p:cNvGraphicFramePr>)"
        R"(<a:graphicFrameLocks noGrp="1"/></p:cNvGraphicFramePr><p:nvPr/></p:nvGraphicFramePr>)"
        R"(<p:xfrm><a:off x="{}" y="{}"/><a:ext cx="{}" cy="{}"/></p:xfrm><a:graphic>)"
        R"(<a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/table"><a:tbl>)"
        R"(<a:tblPr firstRow="1" bandRow="1"/><a:tblGrid>{}</a:tblGrid>{}</a:tbl></a:graphicData></a:graphic>)"
        R"(</p:graphicFrame>)",
        id, id, emu(box.left), emu(box.top), col_w * static_cast<long>(columns),
        row_h * static_cast<long>(cells.size()), grid, rows);
}

std::string SlideXml::xml() const {
    // An empty background_ (background never called) leaves out p:bg, so the slide takes its
    // background from the master.
    std::string bg;
    if (!background_.empty())
        bg = fmt::format(R"(<p:bg><p:bgPr><a:solidFill><a:srgbClr val="{}"/></a:solidFill><a:effectLst/>)"
                         R"(</p:bgPr></p:bg>)",
                         background_);
    return fmt::format(
        R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
        "\n"
        R"(<p:sld {}><p:cSld>{}<p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/>)"
        R"(</p:nvGrpSpPr><p:grpSpPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/><a:chOff x="0" y="0"/>)"
        R"(<a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr>{}</p:spTree></p:cSld>)"
        R"(<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>)",
        NAMESPACES, bg, shapes_);
}

} // namespace dz::office::pptx
