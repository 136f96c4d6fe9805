/*
 * Builds two presentation decks with the writer, checks each file's slide count, then converts
 * both decks to PDFs in one headless office-suite run and checks that each PDF has one page per
 * slide. The first deck packs text, notes, a picture, stats, a table and several layouts with
 * per-slide themes into seven slides. The second deck is a single title. Page counts come from
 * pdfinfo through pdf_pages. The first page of the first PDF is also drawn to a PNG kept in the
 * temporary directory, and the test skips when soffice or pdfinfo cannot be found.
 */
#include "office/presentation_writer.hpp"
#include "platform/process.hpp"
#include "presentation_writer_reader.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

using dz::Json;
namespace fs = std::filesystem;
namespace platform = dz::platform;

namespace {

// Runs pdfinfo on the file and parses the integer after the "Pages:" label, returning -1 when the
// label is absent from its output. std::stoi skips the spaces after the label, so a line "Pages:
// 7" gives 7.
int pdf_pages(const fs::path& pdf) {
    platform::RunOptions opts;
    opts.argv = {platform::program_path("pdfinfo"), pdf.string()};
    opts.timeout_sec = 60;
    const auto r = platform::run_process(opts);
    const auto at = r.out.find("Pages:");
    return at == std::string::npos ? -1 : std::stoi(r.out.substr(at + 6));
}

// Every deck the writer builds opens in the office suite: it converts to a PDF with one page per slide.
TEST(PresentationWriterInSuite, DecksConvertToOnePdfPagePerSlide) {
    // An empty program_path is taken to mean the program is not installed.
    if (platform::program_path("soffice").empty() || platform::program_path("pdfinfo").empty())
        GTEST_SKIP() << "the office suite or poppler-utils is not installed";
    dz::testing::TempRuntime rt;
    const auto picture = rt.work / "chart.png";
    // A 160 by 90 picture that the first deck's first slide refers to through image_path.
    ASSERT_TRUE(dz::testing::write_png(picture, 160, 90));
    // Each element becomes a write_presentation payload once "path" is added in the loop; the
    // expected slide counts are 7 and 1.
    const Json decks[] = {
        {{"theme", "vivi"},
         {"slides",
          {{{"title", "季度回顧"},
            {"subtitle", "DozuDE"},
            {"bullets", {"營收成長 12%", "新客戶 40 家"}},
            {"notes", "Speaker line"},
            {"image_path", picture.string()},
            {"stats", {{{"value", "12%"}, {"label", "growth"}}, {{"value", "40"}, {"label", "clients"}}}}},
           {{"title", "Table"},
            {"table", {{"columns", {"k", "v"}}, {"rows", Json::array({Json::array({"a", 1})})}}}},
           {{"layout", "section_break"}, {"title", "Part two"}, {"theme", "sunset"}},
           {{"layout", "quote"}, {"quote", "Make it simple."}, {"attribution", "a designer"}},
           {{"layout", "comparison"}, {"title", "Options"}, {"bullets", {"b1", "b2", "b3", "b4", "b5"}}},
           {{"layout", "timeline"}, {"title", "Plan"}, {"bullets", {"1", "2", "3", "4", "5", "6", "7"}}},
           {{"layout", "closing"},
            {"title", "Thank you"},
            {"closing_note", "Questions?"},
            {"theme", "glass"}}}}},
        {{"title", "Only a title"}},
    };
    // The UserInstallation flag gives the suite its own profile under the runtime root. Every deck
    // path is appended to this one command, so a single suite run converts all decks into
    // rt.root/pdf.
    std::vector<std::string> argv{platform::program_path("soffice"),
                                  "-env:UserInstallation=file://" + (rt.root / "office_profile").string(),
                                  "--headless",
                                  "--norestore",
                                  "--convert-to",
                                  "pdf",
                                  "--outdir",
                                  (rt.root / "pdf").string()};
    // slides[i] is deck i's slide count as read back from the written file, and it later serves as
    // the expected PDF page count.
    std::vector<std::size_t> slides;
    for (std::size_t i = 0; i < std::size(decks); ++i) {
        Json payload = decks[i];
        const auto path = rt.work / ("deck" + std::to_string(i) + ".pptx");
        payload["path"] = path.string();
        const auto r = dz::office::write_presentation(payload);
        ASSERT_TRUE(r.ok) << r.result;
        slides.push_back(dz::testing::slide_count(path));
        argv.push_back(path.string());
    }
    // Seven slides for the first deck, one per object, and one slide for the title-only deck.
    EXPECT_EQ(slides, (std::vector<std::size_t>{7, 1}));
    platform::RunOptions opts;
    opts.argv = argv;
    opts.timeout_sec = 240;
    // HOME points at the runtime's home directory so the suite keeps its state there.
    opts.env["HOME"] = rt.home.string();
    const auto run = platform::run_process(opts);
    // exit_code is optional; a missing code fails the assertion just as a non-zero one does.
    ASSERT_TRUE(run.exit_code && *run.exit_code == 0) << run.out << run.err;
    // The suite names each PDF after its source deck, deck0.pdf and deck1.pdf, so index i lines up
    // with slides[i].
    for (std::size_t i = 0; i < slides.size(); ++i)
        EXPECT_EQ(pdf_pages(rt.root / "pdf" / ("deck" + std::to_string(i) + ".pdf")),
                  static_cast<int>(slides[i]));

    // One rendered page is kept where a person can look at it after the run.
    const fs::path keep = fs::temp_directory_path() / "dozude_presentation_writer";
    // This directory is outside the TempRuntime and is not removed with it.
    fs::create_directories(keep);
    platform::RunOptions png;
    // Draws only page 1 (-f 1 -l 1) at 60 dpi. pdftoppm names the image from the prefix and the
    // page number, which is the path printed below.
    png.argv = {platform::program_path("pdftoppm"),
                "-png",
                "-r",
                "60",
                "-f",
                "1",
                "-l",
                "1",
                (rt.root / "pdf" / "deck0.pdf").string(),
                (keep / "deck0_page").string()};
    png.timeout_sec = 60;
    const auto drawn = platform::run_process(png);
    // An expectation rather than an assertion, so a failed drawing is reported and the printed
    // path still appears.
    EXPECT_TRUE(drawn.exit_code && *drawn.exit_code == 0) << drawn.err;
    std::cout << "rendered first slide: " << (keep / "deck0_page-1.png").string() << "\n";
}

} // namespace
