/*
 * Runs workbook, presentation and Word operations through execute_office_runtime against the
 * installed office suite, then checks the saved files by reading their cells, slides, chart parts
 * and PDF page counts. SuiteTest skips every test when office automation is unavailable. In SetUp
 * it snapshots the module's processes, found through /proc, and its entries in the temporary
 * directory; TearDown requires both sets to be unchanged. Two tests point the soffice program path
 * at shell scripts to check that a suite that exits fails with the connection's reason and that a
 * hanging suite and its children are ended after the timeout.
 */
#include "office/office_child.hpp"
#include "office/office_runtime.hpp"
#include "office_reading.hpp"
#include "support/temp_runtime.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <set>

using dz::Json;
using dz::testing::TempRuntime;
namespace office = dz::office;
namespace fs = std::filesystem;

namespace {

// Command lines of the running processes that belong to an office operation of this module.
std::set<std::string> suite_processes() {
    // Each match is keyed by PID followed by the raw command line, whose arguments stay
    // NUL-separated, so two processes with the same command still count as two entries.
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string cmd = dz::testing::read_file(entry.path() / "cmdline");
        if (cmd.find("dozude_office_") != std::string::npos)
            found.insert(entry.path().filename().string() + cmd);
    }
    return found;
}

// Names in the temporary directory that start with "dozude-office-" or contain "dozude_office_".
// TearDown compares these with SetUp's snapshot, so any such file or directory an operation leaves
// behind fails the test.
std::set<std::string> suite_leftovers() {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("dozude-office-", 0) == 0 || name.find("dozude_office_") != std::string::npos)
            found.insert(name);
    }
    return found;
}

class SuiteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A GTEST_SKIP in SetUp skips the test body, but GoogleTest still runs TearDown, which is
        // why TearDown repeats the availability check.
        if (!office::office_automation_available()) GTEST_SKIP() << "the office suite is not installed";
        processes_before = suite_processes();
        leftovers_before = suite_leftovers();
    }
    // Every operation ends its suite and removes its profile and sockets.
    void TearDown() override {
        if (!office::office_automation_available()) return;
        // The sets are compared as a whole, so entries that already existed before the test do not
        // fail it; only entries that are added or gone do.
        EXPECT_EQ(suite_processes(), processes_before);
        EXPECT_EQ(suite_leftovers(), leftovers_before);
    }
    // Records a non-fatal failure when the operation reports !ok, and returns the result either
    // way. Builds return an object here, while simpler operations return a message string.
    Json run(Json action) {
        auto r = office::execute_office_runtime(action);
        EXPECT_TRUE(r.ok) << r.result;
        return r.result;
    }
    // Resolves inside rt.work/outputs, matching the relative "outputs/..." paths the actions use.
    fs::path out(const std::string& name) const { return rt.work / "outputs" / name; }
    // Checks the page count, then keeps the first page as an image under keep_as. When
    // keep_first_page returns an empty path, only the page count is checked.
    void check_pdf(const fs::path& pdf, int pages, const std::string& keep_as) {
        EXPECT_EQ(dz::testing::pdf_pages(pdf), pages) << pdf;
        auto png = dz::testing::keep_first_page(pdf, keep_as);
        if (!png.empty()) {
            EXPECT_TRUE(fs::exists(png)) << png;
        }
    }
    TempRuntime rt;
    std::set<std::string> processes_before, leftovers_before;
};

// One payload builds three sheets and three chart requests, and the resulting workbook is checked
// cell by cell, chart by chart and as a PDF.
TEST_F(SuiteTest, WorkbooksFromPayloads) {
    Json built = run(Json::parse(R"({
      "app": "excel", "path": "outputs/book.xlsx",
      "sheets": [
        {"name": "Data", "data": [{"item": "pen", "cost": 2}, {"item": "ink", "cost": 5, "note": "=A1*2"}]
},
        {"name": "Grid", "start_cell": "c5", "columns": ["q", "n"], "rows": [["=1+1", 1], ["@cmd|x", -2]]},
        {"name": "Calc", "columns": ["a", "b", "sum"], "rows": [[1, 2, "=A2+B2"]], "formulas_note": "text"}
      ],
      "charts": [
        {"sheet": "Data", "range": "A1:B3", "chart_type": "line", "title": "Cost", "x_title": "Item", "y_title": "EUR"},
        {"sheet": "data", "chart_type": "donut"},
        {"sheet": "Data", "range": "not a range"}
      ]
})"));
    ASSERT_TRUE(built.is_object()) << built;
    EXPECT_EQ(built["message"], "workbook saved: " + out("book.xlsx").string());
    // The lowercase "data" in the second chart still resolves, because its reported range below is
    // the Data sheet's used range.
    ASSERT_EQ(built["charts"].size(), 2u); // the chart with a broken range is skipped
    EXPECT_EQ(built["charts"][0],
              Json::parse(R"({"sheet":"Data","range":"A1:B3","title":"Cost","chart_type":"line"})"));
    EXPECT_EQ(built["charts"][1]["chart_type"], "donut");
    // Data has a header row and two records over item, cost and note, so three columns by three
    // rows gives A1:C3.
    EXPECT_EQ(built["charts"][1]["range"], "A1:C3"); // the used range

    Json book = dz::testing::read_xlsx(out("book.xlsx"));
    EXPECT_EQ(book["sheets"], Json::parse(R"(["Data","Grid","Calc"])"));
    // The second record's extra key is an extra column, empty in the first row; outside text that looks
    // like a formula stays text.
    EXPECT_EQ(book["cells"]["Data"], Json::parse(R"([[["item","s"],["cost","s"],["note","s"]],
        [["pen","s"],[2,"n"],[null,"n"]], [["ink","s"],[5,"n"],["=A1*2","s"]]])"));
    const Json& grid = book["cells"]["Grid"];
    // The lowercase start_cell "c5" still places the header in row 5, column C (index 2). The
    // reader's rows start at row 1, so the header and two rows make seven.
    ASSERT_EQ(grid.size(), 7u); // from row 5
    EXPECT_EQ(grid[4][2], Json::parse(R"(["q","s"])"));
    EXPECT_EQ(grid[5][2], Json::parse(R"(["=1+1","s"])"));
    // Cells starting with "=" or "@" are stored as strings ("s"), not formulas, when the action
    // does not ask for formulas.
    EXPECT_EQ(grid[6][2], Json::parse(R"(["@cmd|x","s"])"));
    EXPECT_EQ(grid[6][3], Json::parse(R"([-2,"n"])"));
    // Calc's payload has "formulas_note" but no "formulas" flag, so its sum cell also stays text.
    EXPECT_EQ(book["cells"]["Calc"][1][2], Json::parse(R"(["=A2+B2","s"])"));

    Json parts = dz::testing::read_zip_xml(out("book.xlsx"));
    ASSERT_EQ(parts["charts"].size(), 2u);
    EXPECT_EQ(parts["charts"][0]["kinds"], Json::parse(R"(["lineChart"])"));
    // The first series reference is the header of column B, the cost column within A1:B3.
    EXPECT_EQ(parts["charts"][0]["refs"][0], "Data!$B$1");
    EXPECT_EQ(parts["charts"][0]["texts"], Json::parse(R"(["Cost","Item","EUR"])"));
    EXPECT_EQ(parts["charts"][1]["kinds"], Json::parse(R"(["barChart"])")); // donut: a clustered column chart
    // "col" marks vertical columns; the "bar" chart type in WorkbookEdits reads back as "bar"
    // instead.
    EXPECT_EQ(parts["charts"][1]["bar_dir"], Json::parse(R"(["col"])"));

    // Formulas only when the action asks for them.
    run(Json::parse(
        R"({"app": "excel", "operation": "write_sheet", "path": "outputs/book.xlsx", "sheet": "calc",
                        "formulas": true, "columns": ["a", "b", "sum"], "rows": [[1, 2, "=A2+B2"]]})"));
    // write_sheet with "formulas": true rewrites sheet "calc", which matches Calc despite the
    // case, and the same cell now reads back with type "f".
    EXPECT_EQ(dz::testing::read_xlsx(out("book.xlsx"))["cells"]["Calc"][1][2],
              Json::parse(R"(["=A2+B2","f"])"));

    // Without a pdf_path, the PDF is written next to the workbook with a .pdf extension.
    EXPECT_EQ(run(Json{{"app", "excel"}, {"operation", "save_pdf"}, {"path", "outputs/book.xlsx"}}),
              "pdf exported: " + out("book.pdf").string());
    // At least a page per sheet (a wide sheet with its chart takes more).
    const int pages = dz::testing::pdf_pages(out("book.pdf"));
    // The workbook has three sheets, so there must be at least three pages.
    EXPECT_GE(pages, 3);
    check_pdf(out("book.pdf"), pages, "workbook");
}

// Builds a one-sheet workbook, then applies update_sheet, append_rows and insert_chart to it in
// that order, and finally checks two operations that fail.
TEST_F(SuiteTest, WorkbookEdits) {
    run(Json{{"app", "excel"},
             {"path", "outputs/edit.xlsx"},
             {"columns", {"name", "score"}},
             {"rows", Json::array({{"a", 1}, {"b", 2}})}});
    // Takes "xlsx" as the app and "sheet_name" as the sheet key; the new Extra sheet is filled
    // from record data starting at B2 after being cleared.
    Json wrote = run(Json::parse(R"({"app": "xlsx", "operation": "update_sheet", "path": "outputs/edit.xlsx",
        "sheet_name": "Extra", "start_cell": "B2", "data": [{"k": 1}], "clear_sheet": true})"));
    // "rows" counts the single record written, and the message repeats that count.
    EXPECT_EQ(wrote, Json::parse(R"({"path":")" + out("edit.xlsx").string() + R"(","sheet":"Extra","rows":1,
        "message":"sheet updated: )" +
                                 out("edit.xlsx").string() + R"( rows=1"})"));
    // include_header writes the column names again before the appended row, which gives the
    // five-row check below.
    Json appended =
        run(Json::parse(R"({"app": "excel", "operation": "append_rows", "path": "outputs/edit.xlsx",
        "columns": ["name", "score"], "include_header": true, "rows": [["c", 3]]})"));
    EXPECT_EQ(appended["message"], "rows appended: " + out("edit.xlsx").string() + " rows=1");
    Json chart = run(Json::parse(R"({"app": "excel", "operation": "insert_chart", "path": "outputs/edit.xlsx",
        "range": "A1:B3", "type": "bar", "title": "Scores"})"));
    // Without a "sheet", the chart goes on the first sheet, Sheet1, and "type" is reported as
    // chart_type.
    EXPECT_EQ(chart["chart"],
              Json::parse(R"({"sheet":"Sheet1","range":"A1:B3","title":"Scores","chart_type":"bar"})"));

    Json book = dz::testing::read_xlsx(out("edit.xlsx"));
    EXPECT_EQ(book["sheets"], Json::parse(R"(["Sheet1","Extra"])"));
    const Json& s1 = book["cells"]["Sheet1"];
    ASSERT_EQ(s1.size(), 5u); // header, two rows, the appended header and row
    EXPECT_EQ(s1[3][0][0], "name");
    EXPECT_EQ(s1[4][0][0], "c");
    // Start cell B2 puts the header key "k" at row 2, column B, which is index [1][1].
    EXPECT_EQ(book["cells"]["Extra"][1][1], Json::parse(R"(["k","s"])"));
    Json parts = dz::testing::read_zip_xml(out("edit.xlsx"));
    ASSERT_EQ(parts["charts"].size(), 1u);
    EXPECT_EQ(parts["charts"][0]["bar_dir"], Json::parse(R"(["bar"])"));

    // These call execute_office_runtime directly because run() would record a failure for the
    // expected !ok.
    auto bad = office::execute_office_runtime(
        Json{{"app", "excel"}, {"operation", "pivot"}, {"path", "outputs/edit.xlsx"}});
    EXPECT_EQ(bad.result, "unsupported office operation: pivot");
    auto missing = office::execute_office_runtime(
        Json{{"app", "excel"}, {"operation", "add_chart"}, {"path", "outputs/no.xlsx"}});
    // The message carries the resolved absolute path, not the relative one from the action.
    EXPECT_EQ(missing.result, "workbook not found: " + out("no.xlsx").string());
}

// Builds a deck from mixed slide entries, edits it step by step, and exports it as a PDF.
TEST_F(SuiteTest, PresentationsFromPayloadsAndEdits) {
    fs::create_directories(out(""));
    dz::testing::python_read("import sys\nfrom PIL import "
                             "Image\nImage.new('RGB',(80,60),(250,120,10)).save(sys.argv[1])\nprint('{}')",
                             out("pic.png"));
    const std::string path = out("deck.pptx").string();
    // The string slide is dropped, and the missing picture is skipped with a warning appended
    // after " | " to the save message. The existing picture is listed twice and lands on the third
    // slide twice.
    EXPECT_EQ(run(Json::parse(R"({"app": "ppt", "path": "outputs/deck.pptx", "theme": "glass", "slides": [
        {"title": "Intro", "subtitle": "Why", "bullets": ["one", "two"], "notes": "say hi",
         "stats": [{"value": "42", "label": "Users"}]},
        "not an object",
        {"title": "Numbers", "table": {"columns": ["k", "v"], "rows": [["a", 1]]}},
        {"title": "Pictures", "images": [{"path": "outputs/pic.png"}, {"path": "outputs/pic.png"}, {"path": "outputs/gone.png"}]}
    ]})")),
              "presentation saved: " + path + " | skipped image " + out("gone.png").string() +
                  " (not found)");
    Json deck = dz::testing::read_zip_xml(out("deck.pptx"));
    ASSERT_EQ(deck["slides"].size(), 3u); // the non-object slide is dropped
    EXPECT_EQ(deck["slides"][0]["texts"],
              Json::parse(R"(["Intro","Why","one","two","say hi","42","Users"])"));
    EXPECT_EQ(deck["slides"][0]["bullets"], 2);
    EXPECT_EQ(deck["slides"][1]["tables"], 1);
    EXPECT_EQ(deck["slides"][2]["pictures"], 2);

    struct Step {
        Json action;
        std::string message;
    };
    // The steps share one deck and each changes the indexes the next one uses; indexes are
    // 1-based. Trace from Intro, Numbers, Pictures: the append adds Outro (4 slides), duplicating
    // 1 gives Intro, Intro, Numbers, Pictures, Outro, and edit 3 retitles Numbers. Deleting 4
    // removes Pictures, leaving four slides, so both 0 and 5 are out of range, and "Intro" is then
    // replaced in two shapes.
    const Step steps[] = {
        {{{"operation", "append_slide"}, {"slide", {{"title", "Outro"}}}}, "slide added: " + path},
        {{{"operation", "duplicate_slide"}, {"index", 1}}, "slide duplicated: " + path + "#1"},
        {{{"operation", "edit_slide"}, {"slide_index", 3}, {"slide", {{"title", "Numbers v2"}}}},
         "slide updated: " + path + "#3"},
        {{{"operation", "delete_slide"}, {"slide_index", 4}}, "slide deleted: " + path + "#4"},
        {{{"operation", "update_slide"}, {"slide_index", 0}}, "slide index out of range: 0"},
        {{{"operation", "delete_slide"}, {"slide_index", 5}}, "slide index out of range: 5"},
        {{{"operation", "replace_text"}, {"find", "Intro"}, {"replace", "Start"}},
         "text replaced in 2 shape(s): " + path},
        {{{"operation", "replace_text"}}, "find required"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.message);
        Json action = s.action;
        action["app"] = "powerpoint";
        action["path"] = "outputs/deck.pptx";
        // Calls execute_office_runtime directly because some steps are meant to fail and only
        // their messages are compared.
        EXPECT_EQ(office::execute_office_runtime(action).result, s.message);
    }
    deck = dz::testing::read_zip_xml(out("deck.pptx"));
    std::vector<std::string> titles;
    // A slide with no text counts as an empty title.
    for (const auto& s : deck["slides"])
        titles.push_back(s["texts"].empty() ? "" : s["texts"][0].get<std::string>());
    EXPECT_EQ(titles, (std::vector<std::string>{"Start", "Start", "Numbers v2", "Outro"}));

    // pdf_path picks the output location, including a "pdf" subdirectory under outputs.
    EXPECT_EQ(run(Json{{"app", "ppt"},
                       {"operation", "export_pdf"},
                       {"path", "outputs/deck.pptx"},
                       {"pdf_path", "outputs/pdf/deck-slides.pdf"}}),
              "pdf exported: " + out("pdf/deck-slides.pdf").string());
    // Four slides remain after the steps, so the PDF must have four pages.
    check_pdf(out("pdf/deck-slides.pdf"), 4, "presentation");
}

// Six sections, each with 1500 characters of text and a small table, so the document spans more
// than one page.
TEST_F(SuiteTest, WordPdfExportAndAnIndependentConversion) {
    Json sections = Json::array();
    for (int i = 1; i <= 6; ++i)
        sections.push_back({{"heading", "Part " + std::to_string(i)},
                            {"paragraphs", Json::array({std::string(1500, 'x')})},
                            {"table", {{"columns", {"a", "b"}}, {"rows", Json::array({{i, i * 2}})}}}});
    run(Json{{"app", "word"}, {"path", "outputs/long.docx"}, {"title", "Long"}, {"sections", sections}});
    EXPECT_EQ(run(Json{{"app", "word"}, {"operation", "export_pdf"}, {"path", "outputs/long.docx"}}),
              "pdf exported: " + out("long.pdf").string());
    const int pages = dz::testing::pdf_pages(out("long.pdf"));
    EXPECT_GE(pages, 2);
    check_pdf(out("long.pdf"), pages, "document");
    // The suite's own converter agrees on the page count.
    fs::create_directories(rt.root / "conv");
    // Converting into a separate conv directory keeps this PDF from overwriting outputs/long.pdf.
    EXPECT_EQ(dz::testing::pdf_pages(dz::testing::convert_to_pdf(out("long.docx"), rt.root / "conv")), pages);
}

// A suite that cannot be reached (here: a program that exits at once) fails the operation with the
// connection's reason, and a presentation build then falls back to the writer when there is one.
TEST_F(SuiteTest, SuiteThatNeverAnswers) {
    // A script that exits at once with status 0, put where the suite program is looked up.
    const fs::path fake = rt.write(rt.root / "fake-soffice", "#!/bin/sh\nexit 0\n");
    fs::permissions(fake, fs::perms::owner_all);
    // The override is cleared right after the call, before TearDown checks availability and scans
    // processes and leftovers again.
    dz::platform::set_program_path("soffice", fake.string());
    Json request{{"app", "probe"}};
    // The 120-second limit is not reached, because the script has already ended when the
    // connection is attempted.
    auto answer = office::run_suite_operation(request, 120);
    dz::platform::set_program_path("soffice", "");
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.result.get<std::string>().find("office suite ended before accepting a connection"),
              std::string::npos)
        << answer.result;
}

// A suite that hangs is ended with everything it started once the operation's time is up.
TEST_F(SuiteTest, HangingSuiteIsEndedWithItsProcessGroup) {
    // The script starts a background sleep and waits on it, so it never answers and has a child
    // that must be ended too. The argument 317 lets the /proc scan find this particular sleep.
    const fs::path fake = rt.write(rt.root / "hanging-soffice", "#!/bin/sh\nsleep 317 &\nwait\n");
    fs::permissions(fake, fs::perms::owner_all);
    dz::platform::set_program_path("soffice", fake.string());
    // A 2-second limit, so the operation gives up quickly.
    auto answer = office::run_suite_operation(Json{{"app", "probe"}}, 2);
    dz::platform::set_program_path("soffice", "");
    EXPECT_FALSE(answer.ok);
    // Arguments in /proc cmdline are NUL-separated, so the sleep is matched as "sleep", NUL,
    // "317".
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string cmd = dz::testing::read_file(entry.path() / "cmdline");
        EXPECT_EQ(cmd.find(fake.string()), std::string::npos) << cmd;
        EXPECT_EQ(cmd.find(std::string("sleep") + '\0' + "317"), std::string::npos) << entry.path();
    }
}

} // namespace
