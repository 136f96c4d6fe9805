/*
 * Drives office::execute_office_runtime with actions whose failure is decided before any document
 * program starts, and compares each result message exactly. The fixture points the soffice program
 * path at a file that does not exist under the temporary root, so the automation-unavailable
 * messages appear even where the suite is installed. The cases cover app and operation names,
 * missing and existing targets, and writable-path checks for the document and its pictures. They
 * also cover the presentation writer fallback and the structured record returned when details are
 * asked for.
 */
#include "core/paths.hpp"
#include "office/office_runtime.hpp"
#include "office/presentation_writer.hpp"
#include "platform/process.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

using dz::Json;
using dz::testing::TempRuntime;
namespace office = dz::office;
namespace fs = std::filesystem;

namespace {

// Every case here fails before any document program runs; the suite is pointed at a program that does
// not exist, so the messages of a machine without the office suite show too.
class OfficeRuntimeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dz::platform::set_program_path("soffice", (rt.root / "no-suite/soffice").string());
    }
    // Resetting to an empty path after each test keeps the missing program from reaching later
    // tests in the same binary.
    void TearDown() override { dz::platform::set_program_path("soffice", ""); }
    TempRuntime rt;
    // Expected paths are the resolved ones, so each relative action path is checked as landing
    // under work/outputs.
    fs::path out(const std::string& name) const { return rt.work / "outputs" / name; }
};

TEST_F(OfficeRuntimeTest, FailureMessages) {
    // These existing files let the replace refusal, and the operations that need an existing
    // document, reach their own checks instead of stopping at not-found.
    rt.write(rt.work / "outputs/existing.docx", "old");
    rt.write(rt.work / "outputs/existing.xlsx", "old");
    rt.write(rt.work / "outputs/existing.pptx", "old");
    const std::string automation = "the office suite (LibreOffice with python3-uno) is not installed";
    struct Case {
        const char* name;
        Json action;
        std::string message;
    };
    // App and operation names are compared after lowercasing, and a tool field alone can name the
    // app, as the Visio and Frobnicate rows show.
    const Case cases[] = {
        {"unknown app", {{"app", "visio"}, {"path", "outputs/a.vsd"}}, "unsupported office app: visio"},
        {"tool names the app", {{"tool", "Visio"}}, "unsupported office app: visio"},
        {"unknown operation",
         {{"app", "word"}, {"operation", "Frobnicate"}, {"path", "outputs/a.docx"}},
         "unsupported office operation: frobnicate"},
        {"missing document",
         {{"app", "docx"}, {"operation", "append_text"}, {"path", "outputs/none.docx"}},
         "document not found: " + out("none.docx").string()},
        {"missing presentation",
         {{"app", "ppt"}, {"operation", "delete_slide"}, {"path", "outputs/none.pptx"}},
         "presentation not found: " + out("none.pptx").string()},
        {"build over an existing file",
         {{"app", "word"}, {"path", "outputs/existing.docx"}},
         out("existing.docx").string() + " already exists; set replace to true to overwrite it"},
        {"excel without the suite",
         {{"app", "xlsx"}, {"path", "outputs/w.xlsx"}},
         "Excel automation is not available: " + automation},
        {"excel open without the suite",
         {{"app", "excel"}, {"operation", "open"}, {"path", "outputs/w.xlsx"}},
         "Excel automation is not available: " + automation},
        {"word pdf without the suite",
         {{"app", "word"}, {"operation", "save_pdf"}, {"path", "outputs/existing.docx"}},
         "Word PDF export requires office automation: " + automation},
        {"slide edit without the suite",
         {{"app", "powerpoint"}, {"operation", "edit_slide"}, {"path", "outputs/existing.pptx"}},
         "PowerPoint automation is required for update_slide (only building a presentation has a "
         "fallback): " +
             automation},
        {"protected path",
         {{"app", "word"}, {"path", "/etc/dozude.docx"}},
         dz::resolve_user_writable_path("/etc/dozude.docx").error},
        {"picture outside the writable places",
         {{"app", "word"},
          {"path", "outputs/a.docx"},
          {"sections", Json::array({{{"image_path", "/etc/x.png"}}})}},
         dz::resolve_user_writable_path("/etc/x.png").error},
        {"slide picture outside the writable places",
         {{"path", "outputs/a.pptx"}, {"slides", Json::array({{{"images", Json::array({"/usr/x.png"})}}})}},
         dz::resolve_user_writable_path("/usr/x.png").error},
    };
    // The rows for protected and outside paths take their expected text from
    // resolve_user_writable_path, so they follow that function's wording instead of fixing one
    // here.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = office::execute_office_runtime(c.action);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.result, c.message);
    }
    // The refused build left the existing file untouched, so the replace check runs before
    // anything is written.
    EXPECT_EQ(rt.read(rt.work / "outputs/existing.docx"), "old");
    // execute_office_action answers path required when there is no path, while the runtime entry
    // below fills in the app's default name instead.
    EXPECT_EQ(office::execute_office_action(Json{{"app", "word"}}).result, "path required");
}

TEST_F(OfficeRuntimeTest, PresentationBuildWithoutTheSuiteGoesToTheWriter) {
    auto r = office::execute_office_runtime(
        Json{{"path", "outputs/deck.pptx"}, {"slides", Json::array({{{"title", "A"}}})}});
    // The writer is part of every build; without the suite it makes the file and says so.
    ASSERT_TRUE(office::presentation_writer_available());
    EXPECT_TRUE(r.ok) << r.result;
    // The message carries the resolved path and names the built-in writer as what produced the
    // file.
    EXPECT_EQ(r.result, "presentation saved: " + out("deck.pptx").string() + " (DozuDE pptx writer)");
    EXPECT_TRUE(fs::exists(out("deck.pptx")));
}

TEST_F(OfficeRuntimeTest, DetailsRecordWrapsATextResult) {
    // The trailing true asks for a details record. Mixed-case app and operation come back
    // lowercased, and pdf_path is resolved under outputs just like path.
    auto r = office::execute_office_runtime(
        Json{{"app", "Word"}, {"operation", "Append_Text"}, {"pdf_path", "outputs/x.pdf"}}, true);
    EXPECT_FALSE(r.ok);
    ASSERT_TRUE(r.result.is_object()) << r.result;
    EXPECT_EQ(r.result["app"], "word");
    EXPECT_EQ(r.result["operation"], "append_text");
    EXPECT_EQ(r.result["path"], out("document.docx").string()); // the default name of the app
    EXPECT_EQ(r.result["pdf_path"], out("x.pdf").string());
    // output_path stays empty on this failed run.
    EXPECT_EQ(r.result["output_path"], "");
    EXPECT_EQ(r.result["message"], "document not found: " + out("document.docx").string());
    EXPECT_EQ(r.result["ok"], false);
}

} // namespace
