// The local workflows that produce documents, images and browser research, through the built binary with
// no chat provider configured. Each case reads the produced file back from disk: the documents as the
// XML parts of their zip packages, the image by its PNG header, the research notes as text.
#include "fallback_e2e_fixture.hpp"
#include "platform/process.hpp"
#include "support/binary_runner.hpp"
#include "support/http_server.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

using dz::Json;
using dz::testing::read_file;
using dz::testing::run_dozude;
using dz::testing::TempRuntime;

namespace {

namespace fs = std::filesystem;

// One member of a zip package (a .docx, .xlsx or .pptx), or the member names one per line for "".
std::string zip_member(const fs::path& package, const std::string& member) {
    dz::platform::RunOptions opts;
    opts.argv = {"python3", "-c",
                 "import sys, zipfile\n"
                 "z = zipfile.ZipFile(sys.argv[1])\n"
                 "print(z.read(sys.argv[2]).decode('utf-8') if sys.argv[2] else '\\n'.join(z.namelist()))\n",
                 package.string(), member};
    opts.timeout_sec = 60;
    auto r = dz::platform::run_process(opts);
    EXPECT_EQ(r.exit_code.value_or(-1), 0) << package << " " << member << ": " << r.err;
    return r.out;
}

// The settings that send the web tools to loopback sites instead of the public search engine, image
// search pages and image services, so that no test reaches past this machine.
std::map<std::string, std::string> web_tools_at(const std::string& search_url, const std::string& other_url) {
    return {{"DOZUDE_WEB_SEARCH_URL", search_url},   {"DOZUDE_IMAGE_SEARCH_URL", other_url},
            {"DOZUDE_DDG_IMAGES_URL", other_url},    {"DOZUDE_IMAGES_API_URL", other_url},
            {"DOZUDE_TEXT_TO_IMAGE_URL", other_url}, {"DOZUDE_PUBLIC_SEARCH_URL", other_url}};
}

bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

class FallbackDocumentsE2E : public dz::testing::FallbackRunTest {
  protected:
    // Two long-term memory items, the newer one second in the file.
    void seed_memory() {
        Json older{{"id", "episode_1"},
                   {"time", "2026-01-01 08:00:00"},
                   {"title", "Older note"},
                   {"text", "Water the garden on Monday."},
                   {"tags", Json::array()}};
        Json newer{{"id", "episode_2"},
                   {"time", "2026-03-01 08:00:00"},
                   {"title", "Newer note"},
                   {"text", "Renew the car insurance in March."},
                   {"tags", Json::array()}};
        rt.write(rt.data / "long_term_memory.json", Json{{"profile", Json::object()},
                                                         {"episodes", Json::array({older, newer})},
                                                         {"artifacts", Json::array()},
                                                         {"lessons", Json::array()}}
                                                        .dump(2));
    }
};

TEST_F(FallbackDocumentsE2E, WordReportIsARealDocument) {
    Json doc = prompt("write a word report about solar panels to outputs/solar.docx");
    EXPECT_EQ(workflow_name(doc), "local_word_report");
    const fs::path docx = rt.work / "outputs/solar.docx";
    ASSERT_TRUE(fs::exists(docx)) << results(doc);
    const std::string body = zip_member(docx, "word/document.xml");
    EXPECT_TRUE(contains(body, "Auto-generated report for: write a word report about solar panels")) << body;
    EXPECT_TRUE(contains(body, ">Summary<")) << body;
}

TEST_F(FallbackDocumentsE2E, FoodReportHasItsThreeSections) {
    // Without the word "word" the local shortcut for food reports stays out, so the workflow answers.
    Json doc = prompt("幫我寫一份美食報告，存到 outputs/food.docx");
    EXPECT_EQ(workflow_name(doc), "local_food_report");
    const fs::path docx = rt.work / "outputs/food.docx";
    ASSERT_TRUE(fs::exists(docx)) << results(doc);
    const std::string body = zip_member(docx, "word/document.xml");
    for (const char* text : {"Food Report", "Nutrition Basics", "Weekly Planning",
                             "Balanced intake includes protein, vegetables, fiber, and hydration."})
        EXPECT_TRUE(contains(body, text)) << text;
}

TEST_F(FallbackDocumentsE2E, SalesCsvBecomesACleanWorkbookWithAColumnChart) {
    rt.write(rt.work / "outputs/q3_sales.csv", " Month , Sales \nJan, 10\nFeb,20\nFeb,20\n,\nMar,30\n");
    Json doc = prompt("clean outputs/q3_sales.csv into an excel chart at outputs/q3.xlsx");
    EXPECT_EQ(workflow_name(doc), "local_sales_chart");
    const fs::path xlsx = rt.work / "outputs/q3.xlsx";
    ASSERT_TRUE(fs::exists(xlsx)) << results(doc);
    const std::string names = zip_member(xlsx, "");
    ASSERT_TRUE(contains(names, "xl/charts/chart1.xml")) << names;
    const std::string chart = zip_member(xlsx, "xl/charts/chart1.xml");
    EXPECT_TRUE(contains(chart, "barChart")) << chart.substr(0, 2000);
    EXPECT_TRUE(contains(chart, "Sales Chart"));
    const std::string sheet = zip_member(xlsx, "xl/worksheets/sheet1.xml");
    // Header, Jan, Feb once, Mar: the repeated and the empty row are gone.
    EXPECT_TRUE(contains(sheet, "<row r=\"4\"")) << sheet;
    EXPECT_FALSE(contains(sheet, "<row r=\"5\"")) << sheet;
}

TEST_F(FallbackDocumentsE2E, OperationsReportBuildsWordExcelAndSlidesFromDevicesAndMemory) {
    rt.write(rt.data / "esp_devices.json",
             Json{{"porch_lamp",
                   {{"name", "porch_lamp"}, {"ip", "127.0.0.1"}, {"pin", 4}, {"control_path", "/relay"}}}}
                 .dump(2));
    seed_memory();
    Json doc = prompt("export the esp devices to word, excel and ppt");
    EXPECT_EQ(workflow_name(doc), "local_ops_report");
    const fs::path docx = rt.work / "outputs/ops_report_local.docx";
    const fs::path xlsx = rt.work / "outputs/ops_report_local.xlsx";
    const fs::path pptx = rt.work / "outputs/ops_report_local.pptx";
    ASSERT_TRUE(fs::exists(docx) && fs::exists(xlsx) && fs::exists(pptx)) << results(doc);
    const std::string word = zip_member(docx, "word/document.xml");
    EXPECT_TRUE(contains(word, "ESP Operations Report"));
    EXPECT_TRUE(contains(word, "porch_lamp"));
    EXPECT_TRUE(contains(word, "/relay"));
    EXPECT_TRUE(contains(zip_member(xlsx, "xl/sharedStrings.xml"), "porch_lamp"));
    EXPECT_TRUE(contains(zip_member(xlsx, ""), "xl/charts/chart1.xml"));
    const std::string slide1 = zip_member(pptx, "ppt/slides/slide1.xml");
    EXPECT_TRUE(contains(slide1, "ESP and Memory Overview")) << slide1.substr(0, 2000);
    const std::string slide3 = zip_member(pptx, "ppt/slides/slide3.xml");
    EXPECT_TRUE(contains(slide3, "Renew the car insurance in March.")) << slide3.substr(0, 2000);
}

TEST_F(FallbackDocumentsE2E, MemorySlidesShowTheLongTermMemoryNewestFirst) {
    seed_memory();
    Json doc = prompt("build a presentation of my memory");
    EXPECT_EQ(workflow_name(doc), "local_workspace_memory_ppt");
    const fs::path pptx = rt.work / "outputs/workspace_memory_brief.pptx";
    ASSERT_TRUE(fs::exists(pptx)) << results(doc);
    const std::string first = zip_member(pptx, "ppt/slides/slide1.xml");
    EXPECT_TRUE(contains(first, "Newer note")) << first.substr(0, 2000);
    EXPECT_TRUE(contains(first, "Renew the car insurance in March."));
    EXPECT_TRUE(contains(zip_member(pptx, "ppt/slides/slide2.xml"), "Older note"));
}

TEST_F(FallbackDocumentsE2E, ImageRequestWritesAPictureOfTheRequestedSize) {
    // The image services answer nothing here: the workflow still leaves a picture of the requested size.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(dz::testing::unused_loopback_port());
    Json doc = prompt("generate an image of a red fox to outputs/fox.png", web_tools_at(nowhere, nowhere));
    EXPECT_EQ(workflow_name(doc), "local_image_generate");
    const fs::path png = rt.work / "outputs/fox.png";
    ASSERT_TRUE(fs::exists(png)) << results(doc);
    const std::string bytes = read_file(png);
    ASSERT_GE(bytes.size(), 24u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(bytes[at]) << 24) |
               (static_cast<unsigned char>(bytes[at + 1]) << 16) |
               (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
    };
    EXPECT_EQ(be32(16), 1024u);
    EXPECT_EQ(be32(20), 1024u);
}

// The research workflow against a loopback site: a search page in the shape the web search reads, and the
// documentation page its first result names.
TEST_F(FallbackDocumentsE2E, DocsSearchSavesTheFirstResultsText) {
    dz::testing::HttpServer site;
    const std::string page = site.url("/docs/flask-routing");
    site.on("*", "/html/*",
            dz::testing::ScriptedAnswer{.body = "<html><body><a class=\"result__a\" href=\"" + page +
                                                "\">Flask routing</a></body></html>",
                                        .content_type = "text/html; charset=utf-8"});
    site.on("GET", "/docs/flask-routing",
            dz::testing::ScriptedAnswer{
                .body = "<html><head><title>Routing</title></head><body><p>Use the "
                        "route() decorator to bind a function to a URL.</p></body></html>",
                .content_type = "text/html; charset=utf-8"});
    Json doc = prompt("search the documentation of flask routing into outputs/flask_docs.txt",
                      web_tools_at(site.url(""), site.url("/nothing")));
    EXPECT_EQ(workflow_name(doc), "local_browser_docs");
    const fs::path txt = rt.work / "outputs/flask_docs.txt";
    ASSERT_TRUE(fs::exists(txt)) << results(doc);
    EXPECT_TRUE(contains(read_file(txt), "Use the route() decorator to bind a function to a URL."));
}

} // namespace
