/*
 * zip_entry and zip_names open the archive with libzip on each call and close it before returning,
 * so no handle outlives a query. read_slide takes one slide's XML through zip_entry, parses it
 * with pugixml and turns each direct child of the shape tree into a Shape. SlideView then finds
 * those shapes by exact paragraph text or counts them by kind and preset geometry. slide_count and
 * emu_of back assertions about deck size and positions, and write_png runs python3 to make picture
 * inputs for the writer.
 */
#pragma once
// Reads a written .pptx back for the writer's tests: the zip's entries, each slide's XML, and small
// queries over the shapes (texts, positions in EMU, fill colours, pictures).
#include "platform/process.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <vector>
#include <zip.h>

namespace dz::testing {

// Answers nullopt when the archive cannot be opened, the entry is absent, the entry cannot be
// opened, or fewer bytes than the stat size come back. The buffer is sized from zip_stat before
// the read.
inline std::optional<std::string> zip_entry(const std::filesystem::path& file, const std::string& name) {
    int err = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &err);
    if (!z) return std::nullopt;
    std::optional<std::string> out;
    zip_stat_t st;
    if (zip_stat(z, name.c_str(), 0, &st) == 0) {
        if (zip_file_t* f = zip_fopen(z, name.c_str(), 0)) {
            std::string data(st.size, '\0');
            if (zip_fread(f, data.data(), st.size) == static_cast<zip_int64_t>(st.size))
                out = std::move(data);
            zip_fclose(f);
        }
    }
    // The archive is closed on every path that opened it, including the failed reads above.
    zip_close(z);
    return out;
}

// An unreadable archive gives an empty list rather than an error, so slide_count reports 0 for it.
inline std::vector<std::string> zip_names(const std::filesystem::path& file) {
    std::vector<std::string> names;
    int err = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &err);
    if (!z) return names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i)
        names.emplace_back(zip_get_name(z, i, 0));
    zip_close(z);
    return names;
}

// Coordinates are in EMU. An absent attribute reads as 0 and an absent colour as an empty string.
struct Shape {
    std::string kind;     // sp, pic, cxnSp, graphicFrame
    std::string geometry; // prstGeom of sp, e.g. rect, roundRect, ellipse
    long x = 0, y = 0, cx = 0, cy = 0;
    std::vector<std::string> paragraphs;
    std::string first_colour; // srgbClr of the first run
    std::string fill;         // spPr solid fill
};

// background holds the val of the first a:srgbClr under the slide's p:bg, or is empty when the
// background has no RGB colour.
struct SlideView {
    std::vector<Shape> shapes;
    std::string background;

    // A shape is listed once even when several of its paragraphs equal text. Matching compares the
    // whole paragraph exactly, so a partial string finds nothing.
    std::vector<const Shape*> with_text(const std::string& text) const {
        std::vector<const Shape*> out;
        for (const auto& s : shapes)
            for (const auto& p : s.paragraphs)
                if (p == text) {
                    out.push_back(&s);
                    break;
                }
        return out;
    }
    // An empty geometry counts every shape of the kind. For example, count("sp", "ellipse") counts
    // only sp shapes whose prstGeom is ellipse.
    std::size_t count(const std::string& kind, const std::string& geometry = "") const {
        std::size_t n = 0;
        for (const auto& s : shapes)
            n += s.kind == kind && (geometry.empty() || s.geometry == geometry);
        return n;
    }
};

// number is the N in slideN.xml, not a position in the presentation's slide order. A missing entry
// or XML that does not parse gives nullopt.
inline std::optional<SlideView> read_slide(const std::filesystem::path& file, int number) {
    auto xml = zip_entry(file, fmt::format("ppt/slides/slide{}.xml", number));
    if (!xml) return std::nullopt;
    pugi::xml_document doc;
    if (!doc.load_string(xml->c_str())) return std::nullopt;
    SlideView view;
    view.background = doc.select_node("/p:sld/p:cSld/p:bg//a:srgbClr").node().attribute("val").as_string();
    for (pugi::xml_node node : doc.select_node("/p:sld/p:cSld/p:spTree").node().children()) {
        std::string kind = node.name();
        // Only p:-prefixed children become shapes. The group's own non-visual and shape properties
        // sit in the same tree and are skipped here.
        if (kind.rfind("p:", 0) != 0 || kind == "p:nvGrpSpPr" || kind == "p:grpSpPr") continue;
        Shape s;
        s.kind = kind.substr(2);
        // The search reaches any depth and takes the first match in document order, so the
        // position and size come from whichever a:off and a:ext appear first inside the node.
        pugi::xml_node off = node.select_node(".//a:off").node();
        pugi::xml_node ext = node.select_node(".//a:ext").node();
        s.x = off.attribute("x").as_llong();
        s.y = off.attribute("y").as_llong();
        s.cx = ext.attribute("cx").as_llong();
        s.cy = ext.attribute("cy").as_llong();
        s.geometry = node.select_node("p:spPr/a:prstGeom").node().attribute("prst").as_string();
        s.fill = node.select_node("p:spPr/a:solidFill/a:srgbClr").node().attribute("val").as_string();
        // Runs are joined per paragraph and empty paragraphs are dropped, so text split across
        // several runs still matches with_text as one string.
        for (auto p : node.select_nodes(".//a:p")) {
            std::string text;
            for (auto t : p.node().select_nodes(".//a:t"))
                text += t.node().text().as_string();
            if (!text.empty()) s.paragraphs.push_back(text);
        }
        // This is the colour of the first run, anywhere in the shape, whose properties carry an
        // RGB solid fill.
        s.first_colour =
            node.select_node(".//a:rPr/a:solidFill/a:srgbClr").node().attribute("val").as_string();
        view.shapes.push_back(std::move(s));
    }
    return view;
}

// Counts every entry whose name starts with ppt/slides/slide. For example, slide1.xml and
// slide2.xml give 2.
inline std::size_t slide_count(const std::filesystem::path& file) {
    std::size_t n = 0;
    for (const auto& name : zip_names(file))
        n += name.rfind("ppt/slides/slide", 0) == 0;
    return n;
}

// There are 914400 EMU per inch, rounded to the nearest unit for non-negative input. For example,
// 1.5 inches gives 1371600.
inline long emu_of(double inches) {
    return static_cast<long>(inches * 914400 + 0.5);
}

// A small RGB PNG drawn by python3 (zlib and crc from its standard library).
inline bool write_png(const std::filesystem::path& path, int width, int height) {
    // The script builds each row as a zero filter byte followed by pixels whose red grows with x
    // and green with y over a fixed blue. Each chunk ends with a CRC over its type and data.
    const std::string code = R"(import struct, sys, zlib
w, h, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rows = b"".join(b"\x00" + b"".join(bytes((x * 255 // w, y * 255 // h, 160)) for x in range(w)) for y in range(h))
def chunk(t, d): return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
open(out, "wb").write(png)
)";
    platform::RunOptions opts;
    opts.argv = {platform::program_path("python3"),
                 "-c",
                 code,
                 std::to_string(width),
                 std::to_string(height),
                 path.string()};
    opts.timeout_sec = 30;
    auto r = platform::run_process(opts);
    // Success needs an exit code to be present and equal to 0. A missing exit code counts as
    // failure.
    return r.exit_code && *r.exit_code == 0;
}

} // namespace dz::testing
