/*
 * Writes slides as a .pptx zip package. The package holds content types, package relationships,
 * document properties, the presentation part, one theme, one slide master, one blank layout, then
 * each slide's XML with its pictures. Relationship numbering ties the parts together: rId1 to rId5
 * of the presentation part are the master, theme and three property parts, and slide n is rId(5+n)
 * with slide id 255+n. presentation_xml repeats that numbering on its own. Archive gathers the
 * entries and writes the file only when close succeeds; after any failure the archive is
 * discarded.
 */
#include "office/presentation_writer_package.hpp"

#include "core/text.hpp"
#include "office/presentation_writer_markup.hpp"

#include <deque>
#include <fmt/format.h>
#include <set>
#include <zip.h>

namespace dz::office::pptx {

namespace {

constexpr std::string_view XML_HEAD = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                                      "\n";
constexpr std::string_view NS_A = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr std::string_view NS_R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view NS_P = "http://schemas.openxmlformats.org/presentationml/2006/main";
constexpr std::string_view REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
// Prefix of the PresentationML content types; each part appends its own suffix such as slide+xml.
constexpr std::string_view CT = "application/vnd.openxmlformats-officedocument.presentationml.";

// The theme the master refers to; slides set their own colours, so it only has to be complete.
constexpr std::string_view THEME_XML =
    R"(<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="DozuDE">)"
    R"(<a:themeElements><a:clrScheme name="DozuDE">)"
    R"(<a:dk1><a:srgbClr val="10233A"/></a:dk1><a:lt1><a:srgbClr val="FFFFFF"/></a:lt1>)"
    R"(<a:dk2><a:srgbClr val="0B1320"/></a:dk2><a:lt2><a:srgbClr val="EEF5FF"/></a:lt2>)"
    R"(<a:accent1><a:srgbClr val="0A84FF"/></a:accent1><a:accent2><a:srgbClr val="6CC5FF"/></a:accent2>)"
    R"(<a:accent3><a:srgbClr val="14B8A6"/></a:accent3><a:accent4><a:srgbClr val="F59E0B"/></a:accent4>)"
    R"(<a:accent5><a:srgbClr val="2563EB"/></a:accent5><a:accent6><a:srgbClr val="5D6F84"/></a:accent6>)"
    R"(<a:hlink><a:srgbClr val="0A84FF"/></a:hlink><a:folHlink><a:srgbClr val="5D6F84"/></a:folHlink>)"
    R"(</a:clrScheme><a:fontScheme name="DozuDE">)"
    R"(<a:majorFont><a:latin typeface="Calibri"/><a:ea typeface=""/><a:cs typeface=""/></a:majorFont>)"
    R"(<a:minorFont><a:latin typeface="Calibri"/><a:ea typeface=""/><a:cs typeface=""/></a:minorFont>)"
    R"(</a:fontScheme><a:fmtScheme name="DozuDE"><a:fillStyleLst>)"
    R"(<a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill>)"
    R"(<a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:fillStyleLst><a:lnStyleLst>)"
    R"(<a:ln w="6350"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln>)"
    R"(<a:ln w="12700"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln>)"
    R"(<a:ln w="19050"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln></a:lnStyleLst>)"
    R"(<a:effectStyleLst><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/>)"
    R"(</a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle></a:effectStyleLst><a:bgFillStyleLst>)"
    R"(<a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill>)"
    R"(<a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:bgFillStyleLst></a:fmtScheme>)"
    R"(</a:themeElements><a:objectDefaults/><a:extraClrSchemeLst/></a:theme>)";

// The empty shape tree shared by the master and the layout: the root group's properties and no
// shapes.
constexpr std::string_view EMPTY_TREE =
    R"(<p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr>)"
    R"(<a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/><a:chOff x="0" y="0"/><a:chExt cx="0" cy="0"/>)"
    R"(</a:xfrm></p:grpSpPr></p:spTree>)";

// The a, r and p prefixes declared on each PresentationML root element built here.
std::string namespaces() {
    return fmt::format(R"(xmlns:a="{}" xmlns:r="{}" xmlns:p="{}")", NS_A, NS_R, NS_P);
}

struct Relationship {
    std::string id, type, target;
};

// Only the target passes through markup_escape; ids and types are used as given.
std::string relationships_xml(const std::vector<Relationship>& rels) {
    std::string out =
        std::string(XML_HEAD) +
        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    for (const auto& r : rels)
        out += fmt::format(R"(<Relationship Id="{}" Type="{}" Target="{}"/>)", r.id, r.type,
                           markup_escape(r.target));
    return out + "</Relationships>";
}

// Maps a picture extension to its media type: "jpeg" gives image/jpeg, and "png" gives image/png
// by the generic rule.
std::string media_type(const std::string& extension) {
    if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
    if (extension == "tif" || extension == "tiff") return "image/tiff";
    return "image/" + extension; // png, gif, bmp
}

// Default entries cover rels, xml and each picture extension in use; the set holds each one once,
// so two PNGs and a JPEG give png and jpeg. Every fixed part gets an Override, and slides are
// numbered 1 to slide_count to match the names write_package uses.
std::string content_types_xml(std::size_t slide_count, const std::set<std::string>& extensions) {
    std::string out =
        std::string(XML_HEAD) +
        R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
        R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
        R"(<Default Extension="xml" ContentType="application/xml"/>)";
    for (const auto& ext : extensions)
        out += fmt::format(R"(<Default Extension="{}" ContentType="{}"/>)", ext, media_type(ext));
    const auto override_part = [&](std::string_view part, std::string_view type) {
        out += fmt::format(R"(<Override PartName="{}" ContentType="{}"/>)", part, type);
    };
    override_part("/ppt/presentation.xml", std::string(CT) + "presentation.main+xml");
    override_part("/ppt/slideMasters/slideMaster1.xml", std::string(CT) + "slideMaster+xml");
    override_part("/ppt/slideLayouts/slideLayout1.xml", std::string(CT) + "slideLayout+xml");
    override_part("/ppt/theme/theme1.xml", "application/vnd.openxmlformats-officedocument.theme+xml");
    override_part("/ppt/presProps.xml", std::string(CT) + "presProps+xml");
    override_part("/ppt/viewProps.xml", std::string(CT) + "viewProps+xml");
    override_part("/ppt/tableStyles.xml", std::string(CT) + "tableStyles+xml");
    override_part("/docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml");
    override_part("/docProps/app.xml",
                  "application/vnd.openxmlformats-officedocument.extended-properties+xml");
    for (std::size_t i = 1; i <= slide_count; ++i)
        override_part(fmt::format("/ppt/slides/slide{}.xml", i), std::string(CT) + "slide+xml");
    return out + "</Types>";
}

// Slide ids start at 256 and master ids at 2147483648, inside the ranges the format sets for each.
// Relationship ids start at rId6 because write_package gives rId1 to rId5 to the master, theme and
// property parts. For example, the third slide is id 258 with rId8.
std::string presentation_xml(std::size_t slide_count) {
    std::string ids;
    for (std::size_t i = 0; i < slide_count; ++i)
        ids += fmt::format(R"(<p:sldId id="{}" r:id="rId{}"/>)", 256 + i, 6 + i);
    return fmt::format(
        R"({}<p:presentation {} saveSubsetFonts="1"><p:sldMasterIdLst>)"
        R"(<p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst><p:sldIdLst>{}</p:sldIdLst>)"
        R"(<p:sldSz cx="{}" cy="{}"/><p:notesSz cx="6858000" cy="9144000"/></p:presentation>)",
        XML_HEAD, namespaces(), ids, SLIDE_WIDTH_EMU, SLIDE_HEIGHT_EMU);
}

// The master's rId1 is the single layout, and its background uses bg1, which the colour map sends
// to the theme's lt1.
std::string master_xml() {
    return fmt::format(
        R"({}<p:sldMaster {}><p:cSld><p:bg><p:bgRef idx="1001"><a:schemeClr val="bg1"/></p:bgRef></p:bg>{})"
        R"(</p:cSld><p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2")"
        R"( accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink")"
        R"( folHlink="folHlink"/><p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rId1"/>)"
        R"(</p:sldLayoutIdLst><p:txStyles><p:titleStyle><a:lvl1pPr><a:defRPr sz="4400"/></a:lvl1pPr>)"
        R"(</p:titleStyle><p:bodyStyle><a:lvl1pPr><a:defRPr sz="2000"/></a:lvl1pPr></p:bodyStyle>)"
        R"(<p:otherStyle><a:lvl1pPr><a:defRPr sz="1800"/></a:lvl1pPr></p:otherStyle></p:txStyles></p:sldMaster>)",
        XML_HEAD, namespaces(), EMPTY_TREE);
}

// A blank layout that inherits the master's colour mapping.
std::string layout_xml() {
    return fmt::format(R"({}<p:sldLayout {} type="blank" preserve="1"><p:cSld name="Blank">{}</p:cSld>)"
                       R"(<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>)",
                       XML_HEAD, namespaces(), EMPTY_TREE);
}

// The deck title is escaped, since it comes from the caller's payload.
std::string core_xml(const std::string& title) {
    return fmt::format(
        R"({}<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties")"
        R"( xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/")"
        R"( xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><dc:title>{}</dc:title>)"
        R"(<dc:creator>DozuDE</dc:creator></cp:coreProperties>)",
        XML_HEAD, markup_escape(title));
}

// Entries are added in order; libzip keeps the buffers until the archive is closed.
class Archive {
  public:
    // ZIP_TRUNCATE starts from an empty archive even when the file exists; nothing reaches the
    // disk before close. On failure the libzip error code becomes the message.
    bool open(const std::filesystem::path& file, std::string& error) {
        int code = 0;
        zip_ = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        if (!zip_) {
            zip_error_t err;
            zip_error_init_with_code(&err, code);
            error = fmt::format("cannot create {}: {}", file.string(), zip_error_strerror(&err));
            zip_error_fini(&err);
        }
        return zip_ != nullptr;
    }
    // An archive that was not closed successfully is discarded, leaving the file on disk as it
    // was.
    ~Archive() {
        if (zip_) zip_discard(zip_);
    }
    // The text is moved into texts_ first because zip_source_buffer keeps only a pointer (freep 0)
    // and libzip reads it at close. A deque's push_back never moves existing elements, so earlier
    // buffers stay valid.
    bool add_text(const std::string& name, std::string text) {
        texts_.push_back(std::move(text));
        zip_source_t* src = zip_source_buffer(zip_, texts_.back().data(), texts_.back().size(), 0);
        return add(name, src, false);
    }
    // Offset 0 and length -1 take the whole file.
    bool add_file(const std::string& name, const std::string& path) {
        return add(name, zip_source_file(zip_, path.c_str(), 0, -1), true);
    }
    // The first failure recorded by add is reported instead of writing anything. When zip_close
    // fails, zip_ stays set, so the destructor discards it.
    bool close(std::string& error) {
        if (!failed_.empty()) {
            error = failed_;
            return false;
        }
        if (zip_close(zip_) != 0) {
            error = fmt::format("cannot write the presentation: {}", zip_strerror(zip_));
            return false;
        }
        zip_ = nullptr;
        return true;
    }

  private:
    // After the first failure every later add is refused, so callers may ignore the result of each
    // add and check only close. A source that zip_file_add did not take is freed here, since
    // libzip leaves it to the caller.
    bool add(const std::string& name, zip_source_t* src, bool stored) {
        if (!failed_.empty()) return false;
        const zip_int64_t index = src ? zip_file_add(zip_, name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            if (src) zip_source_free(src);
            failed_ = fmt::format("cannot add {} to the presentation: {}", name, zip_strerror(zip_));
            return false;
        }
        // Pictures are compressed already.
        if (stored) zip_set_file_compression(zip_, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        return true;
    }
    zip_t* zip_ = nullptr;
    std::deque<std::string> texts_;
    std::string failed_;
};

} // namespace

// Returns false with `error` set when the file cannot be created or any entry fails; the message
// is the first failure seen.
bool write_package(const std::filesystem::path& file, const std::vector<SlideXml>& slides,
                   const std::string& title, std::string& error) {
    Archive zip;
    if (!zip.open(file, error)) return false;
    // Picture extensions are gathered before [Content_Types].xml is written, since it needs a
    // Default entry for each.
    std::set<std::string> extensions;
    for (const auto& slide : slides)
        for (const auto& pic : slide.pictures())
            extensions.insert(pic.extension);

    zip.add_text("[Content_Types].xml", content_types_xml(slides.size(), extensions));
    zip.add_text("_rels/.rels",
                 relationships_xml({{"rId1", std::string(REL) + "officeDocument", "ppt/presentation.xml"},
                                    {"rId2",
                                     "http://schemas.openxmlformats.org/package/2006/relationships/metadata/"
                                     "core-properties",
                                     "docProps/core.xml"},
                                    {"rId3", std::string(REL) + "extended-properties", "docProps/app.xml"}}));
    zip.add_text("docProps/core.xml", core_xml(title));
    zip.add_text(
        "docProps/app.xml",
        std::string(XML_HEAD) +
            R"(<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties">)"
            R"(<Application>DozuDE</Application>)" +
            fmt::format("<Slides>{}</Slides></Properties>", slides.size()));
    zip.add_text("ppt/presentation.xml", presentation_xml(slides.size()));
    // These five ids must stay in step with the rId6 start used by presentation_xml.
    std::vector<Relationship> deck_rels{
        {"rId1", std::string(REL) + "slideMaster", "slideMasters/slideMaster1.xml"},
        {"rId2", std::string(REL) + "theme", "theme/theme1.xml"},
        {"rId3", std::string(REL) + "presProps", "presProps.xml"},
        {"rId4", std::string(REL) + "viewProps", "viewProps.xml"},
        {"rId5", std::string(REL) + "tableStyles", "tableStyles.xml"}};
    for (std::size_t i = 0; i < slides.size(); ++i)
        deck_rels.push_back({fmt::format("rId{}", 6 + i), std::string(REL) + "slide",
                             fmt::format("slides/slide{}.xml", i + 1)});
    zip.add_text("ppt/_rels/presentation.xml.rels", relationships_xml(deck_rels));
    zip.add_text("ppt/presProps.xml", fmt::format("{}<p:presentationPr {}/>", XML_HEAD, namespaces()));
    zip.add_text("ppt/viewProps.xml", fmt::format("{}<p:viewPr {}/>", XML_HEAD, namespaces()));
    zip.add_text(
        "ppt/tableStyles.xml",
        fmt::format(R"({}<a:tblStyleLst xmlns:a="{}" def="{{5C22544A-7EE6-4342-B048-85BDC9FD1C3A}}"/>)",
                    XML_HEAD, NS_A));
    zip.add_text("ppt/theme/theme1.xml", std::string(XML_HEAD) + std::string(THEME_XML));
    zip.add_text("ppt/slideMasters/slideMaster1.xml", master_xml());
    zip.add_text(
        "ppt/slideMasters/_rels/slideMaster1.xml.rels",
        relationships_xml({{"rId1", std::string(REL) + "slideLayout", "../slideLayouts/slideLayout1.xml"},
                           {"rId2", std::string(REL) + "theme", "../theme/theme1.xml"}}));
    zip.add_text("ppt/slideLayouts/slideLayout1.xml", layout_xml());
    zip.add_text(
        "ppt/slideLayouts/_rels/slideLayout1.xml.rels",
        relationships_xml({{"rId1", std::string(REL) + "slideMaster", "../slideMasters/slideMaster1.xml"}}));

    // media counts across all slides, so picture names are unique in the package. For example, two
    // pictures on slide 1 and one on slide 2 become image1, image2 and image3.
    std::size_t media = 0;
    for (std::size_t i = 0; i < slides.size(); ++i) {
        const SlideXml& slide = slides[i];
        zip.add_text(fmt::format("ppt/slides/slide{}.xml", i + 1), slide.xml());
        std::vector<Relationship> rels{
            {"rId1", std::string(REL) + "slideLayout", "../slideLayouts/slideLayout1.xml"}};
        for (const auto& pic : slide.pictures()) {
            const std::string name = fmt::format("image{}.{}", ++media, pic.extension);
            zip.add_file("ppt/media/" + name, pic.source);
            // The relationship takes the id the slide carries for the picture, so the slide's XML
            // refers to this media entry.
            rels.push_back({pic.rel_id, std::string(REL) + "image", "../media/" + name});
        }
        zip.add_text(fmt::format("ppt/slides/_rels/slide{}.xml.rels", i + 1), relationships_xml(rels));
    }
    // Entry failures above surface only here, through close.
    return zip.close(error);
}

} // namespace dz::office::pptx
