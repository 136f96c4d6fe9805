#include "office/office_runtime.hpp"
#include "office_reading.hpp"
#include "support/binary_runner.hpp"
#include "support/temp_runtime.hpp"
#include "support/web_site.hpp"

#include <gtest/gtest.h>

using dz::Json;
using dz::testing::TempRuntime;
namespace fs = std::filesystem;

namespace {

// One office action through the built program's command line, then the file it wrote.
TEST(OfficeEndToEnd, CommandLineActionWritesTheDocument) {
    TempRuntime rt;
    const Json action =
        Json::parse(R"({"type": "office", "office": {"app": "word", "path": "outputs/cli/report.docx",
        "title": "Field Report", "subtitle": "Week 12",
        "sections": [{"heading": "Numbers", "table": {"columns": ["Site", "Count"], "rows": [["North", 4]]}}]}})");
    auto run = dz::testing::run_dozude(rt, {"--cli-action-json", action.dump()}, {.timeout_sec = 120});
    ASSERT_TRUE(run.doc.has_value()) << run.out << run.err;
    const Json& result = (*run.doc)["results"][0];
    const fs::path file = rt.work / "outputs/cli/report.docx";
    EXPECT_EQ(result["ok"], true) << result;
    EXPECT_EQ(result["data"]["message"], "document saved: " + file.string());
    EXPECT_EQ(result["data"]["app"], "word");
    ASSERT_TRUE(fs::exists(file));
    Json doc = dz::testing::read_docx(file);
    EXPECT_EQ(doc["paragraphs"][0]["text"], "Field Report");
    ASSERT_EQ(doc["tables"].size(), 2u); // the cover's divider and the section's table
    EXPECT_EQ(doc["tables"][1], Json::parse(R"([["Site","Count"],["North","4"]])"));

    // The same action again is refused without "replace" and leaves the document as it is.
    const std::string before = rt.read(file);
    auto again = dz::testing::run_dozude(rt, {"--cli-action-json", action.dump()}, {.timeout_sec = 120});
    ASSERT_TRUE(again.doc.has_value()) << again.out << again.err;
    EXPECT_EQ((*again.doc)["results"][0]["ok"], false);
    EXPECT_EQ(rt.read(file), before);
}

TEST(OfficeEndToEnd, CommandLineWorkbookThroughTheSuite) {
    if (!dz::office::office_automation_available()) GTEST_SKIP() << "the office suite is not installed";
    TempRuntime rt;
    const Json action =
        Json::parse(R"({"type": "office", "office": {"app": "excel", "operation": "build_workbook",
        "path": "outputs/sales.xlsx", "columns": ["month", "sales"], "rows": [["Jan", 10], ["Feb", 12]],
        "charts": [{"chart_type": "column", "title": "Sales"}]}})");
    auto run = dz::testing::run_dozude(rt, {"--cli-action-json", action.dump()}, {.timeout_sec = 300});
    ASSERT_TRUE(run.doc.has_value()) << run.out << run.err;
    const Json& result = (*run.doc)["results"][0];
    EXPECT_EQ(result["ok"], true) << result;
    Json book = dz::testing::read_xlsx(rt.work / "outputs/sales.xlsx");
    EXPECT_EQ(book["cells"]["Sheet1"][2], Json::parse(R"([["Feb","s"],[12,"n"]])"));
    EXPECT_EQ(dz::testing::read_zip_xml(rt.work / "outputs/sales.xlsx")["charts"][0]["kinds"],
              Json::parse(R"(["barChart"])"));
}

// The chain a model's picture report becomes after normalisation: an image search on a (loopback) search
// page, a download of its first two results and a Word document of those files. One result is a web page,
// not a picture: it is downloaded, then skipped by the document with a warning, and the document is built.
TEST(OfficeEndToEnd, ImageSearchDownloadAndDocumentAsOneWorkflow) {
    TempRuntime rt;
    dz::testing::WebSite site;
    const Json workflow = Json::parse(R"({"type": "workflow", "workflow": {"name": "pics", "steps": [
        {"id": "img", "type": "image_search", "image_search": {"query": "lighthouse", "download": true}},
        {"type": "download"},
        {"type": "office", "office": {"app": "word", "operation": "build_document",
                                      "path": "outputs/pics.docx", "title": "Lighthouses"}}]}})");
    const std::string nowhere = "http://127.0.0.1:9";
    auto run = dz::testing::run_dozude(rt, {"--cli-action-json", workflow.dump()},
                                       {.timeout_sec = 120,
                                        .env = {{"DOZUDE_IMAGE_SEARCH_URL", site.url("")},
                                                {"DOZUDE_DDG_IMAGES_URL", nowhere},
                                                {"DOZUDE_WEB_SEARCH_URL", nowhere}}});
    ASSERT_TRUE(run.doc.has_value()) << run.out << run.err;
    const std::string results = (*run.doc)["results"].dump();
    EXPECT_FALSE(site.requests_to("/images/search").empty()) << results;
    EXPECT_EQ(site.requests_to("/img/2.png").size(), 1u) << results;
    const fs::path file = rt.work / "outputs/pics.docx";
    ASSERT_TRUE(fs::exists(file)) << results;
    Json doc = dz::testing::read_docx(file);
    EXPECT_EQ(doc["pictures"], 1) << doc;
    EXPECT_NE(results.find("skipped"), std::string::npos) << results;
}

} // namespace
