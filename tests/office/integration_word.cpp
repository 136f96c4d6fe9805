/*
 * Builds Word documents through execute_office_runtime from a table of payload cases, edits a
 * python-docx document in place, and checks that a failing writer leaves the target and its
 * directory untouched. WordTest gives each test a fresh TempRuntime and helpers to draw real
 * pictures with PIL, collect paragraph texts and test membership. Each result is read back with
 * read_docx, and the checks inspect its paragraphs, styles, table cells, fills and picture count.
 * The failing writer is a shell script set as the python3 program path, which is reset to empty
 * before the last rebuild.
 */
#include "office/office_runtime.hpp"
#include "office/themes.hpp"
#include "office_reading.hpp"
#include "platform/process.hpp"
#include "support/temp_runtime.hpp"

#include <functional>
#include <gtest/gtest.h>

using dz::Json;
using dz::testing::TempRuntime;
namespace office = dz::office;
namespace fs = std::filesystem;

namespace {

class WordTest : public ::testing::Test {
  protected:
    TempRuntime rt;
    fs::path out(const std::string& name) const { return rt.work / "outputs" / name; }
    // A small real picture in the given format, drawn by the image library.
    fs::path picture(const std::string& name, const std::string& format) {
        fs::path p = out(name);
        fs::create_directories(p.parent_path());
        // The format is passed to save explicitly, so the file's extension does not choose it.
        dz::testing::python_read(
            "import sys\nfrom PIL import Image\nImage.new('RGB', (60, 40), (10, 132, 255)).save("
            "sys.argv[1], '" +
                format + "')\nprint('{}')",
            p);
        return p;
    }
    // One string per paragraph, in the order read_docx lists them.
    std::vector<std::string> texts(const Json& doc) {
        std::vector<std::string> t;
        for (const auto& p : doc["paragraphs"])
            t.push_back(p["text"]);
        return t;
    }
    static bool has(const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    }
};

TEST_F(WordTest, DocumentsFromPayloads) {
    picture("red.png", "PNG");
    picture("photo.webp", "WEBP");
    // A .png name holding plain text, which the picture case expects to be rejected as not an
    // image.
    rt.write(out("fake.png"), "not a picture");
    struct Case {
        const char* name;
        Json payload;
        std::function<void(const Json& doc, const Json& result)> check;
    };
    const Case cases[] = {
        {"title alone is a Title paragraph",
         {{"title", "Quarterly Report"}},
         [&](const Json& doc, const Json&) {
             EXPECT_EQ(doc["paragraphs"][0]["text"], "Quarterly Report");
             EXPECT_EQ(doc["paragraphs"][0]["style"], "Title");
             EXPECT_TRUE(doc["tables"].empty());
         }},
        {"title and subtitle make a cover block",
         {{"title", "Quarterly Report"}, {"subtitle", "Second quarter"}, {"theme", "glass"}},
         [&](const Json& doc, const Json&) {
             EXPECT_EQ(doc["paragraphs"][0]["text"], "Quarterly Report");
             EXPECT_NE(doc["paragraphs"][0]["style"], "Title");
             EXPECT_EQ(doc["paragraphs"][1]["text"], "Second quarter");
             ASSERT_EQ(doc["tables"].size(), 1u); // the divider
             // The cover's divider takes the glass palette's soft colour, so the theme reaches the
             // cover.
             EXPECT_EQ(doc["fills"][0], office::story_palette("glass").soft.hex());
         }},
        {"three key-value pairs give two rows of four cells",
         {{"meta", {{"Owner", "Ann"}, {"Date", "2026-05-01"}, {"Status", "Draft"}}}},
         [&](const Json& doc, const Json&) {
             ASSERT_EQ(doc["tables"].size(), 1u);
             // Pairs fill a row as key, value, key, value. Three pairs make six cells, so the
             // second row ends with two empty cells.
             EXPECT_EQ(doc["tables"][0],
                       Json::parse(R"([["Owner","Ann","Date","2026-05-01"],["Status","Draft","",""]])"));
             // No theme is given, and the first fill is the vivi palette's soft colour, followed
             // by white.
             EXPECT_EQ(doc["fills"][0], office::story_palette("vivi").soft.hex());
             EXPECT_EQ(doc["fills"][1], "ffffff");
         }},
        {"sections in their order",
         {{"sections",
           Json::array(
               {{{"heading", "Findings"},
                 {"level", 2},
                 {"paragraphs", {"First."}},
                 {"bullets", {"alpha"}},
                 {"numbered", {"one"}},
                 {"checklist", Json::array({{{"text", "shipped"}, {"done", true}}, "tested"})},
                 {"quote", "Less is more"},
                 {"attribution", "Mies"},
                 {"callout", {{"body", "Watch costs"}}},
                 {"table", {{"columns", {"Item", "Cost"}}, {"rows", Json::array({{"Pen", 2}, {"Ink"}})}}},
                 {"caption", "Figure 1"}}})},
          {"closing_note", "Ship it"}},
         [&](const Json& doc, const Json&) {
             const Json& p = doc["paragraphs"];
             EXPECT_EQ(p[0]["text"], "Findings");
             EXPECT_EQ(p[0]["style"], "Heading 2");
             EXPECT_EQ(p[1]["text"], "First.");
             EXPECT_EQ(p[2]["style"], "List Bullet");
             EXPECT_EQ(p[3]["style"], "List Number");
             // A checklist item with done true gets a checked box; a bare string becomes an
             // unchecked item.
             EXPECT_EQ(p[4]["text"], "\u2611 shipped");
             EXPECT_EQ(p[5]["text"], "\u2610 tested");
             const Json& t = doc["tables"];
             ASSERT_EQ(t.size(), 4u);
             // The quote becomes a one-cell table labelled "Quote", with text and attribution
             // joined by " | ".
             EXPECT_EQ(t[0][0][0], "Quote\nLess is more | Mies");
             EXPECT_EQ(t[1][0][0], "Findings\nWatch costs"); // a callout without title takes the heading
             // Numbers come back as text, and the short row for "Ink" is padded with an empty
             // cell.
             EXPECT_EQ(t[2], Json::parse(R"([["Item","Cost"],["Pen","2"],["Ink",""]])"));
             // closing_note becomes a "Next Step" box, the last table in the document.
             EXPECT_EQ(t[3][0][0], "Next Step\nShip it");
             EXPECT_TRUE(has(texts(doc), "Figure 1"));
         }},
        {"pictures: usable ones inserted, a WEBP converted, the rest skipped with a warning",
         {{"images", Json::array({"outputs/red.png",
                                  {{"path", "outputs/photo.webp"}},
                                  "outputs/fake.png",
                                  "outputs/gone.png"})},
          {"image_width_inches", 2}},
         [&](const Json& doc, const Json& result) {
             // Of the four images, the PNG and the converted WEBP are inserted; the text file and
             // the missing file are skipped.
             EXPECT_EQ(doc["pictures"], 2);
             // The WEBP is converted to a PNG next to its source, named with a "_word" suffix.
             EXPECT_TRUE(fs::exists(out("photo_word.png")));
             const std::string text = result.get<std::string>();
             EXPECT_NE(text.find("skipped image " + out("fake.png").string() + " (not an image)"),
                       std::string::npos);
             EXPECT_NE(text.find("skipped image " + out("gone.png").string() + " (not found)"),
                       std::string::npos);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes its own file, case1.docx, case2.docx and so on, so the cases do not
        // overwrite each other.
        const std::string name = "case" + std::to_string(++n) + ".docx";
        Json action = c.payload;
        action["app"] = "word";
        action["path"] = "outputs/" + name;
        auto r = office::execute_office_runtime(action);
        ASSERT_TRUE(r.ok) << r.result;
        // A prefix check, because skip warnings may follow the save message.
        EXPECT_EQ(r.result.get<std::string>().rfind("document saved: " + out(name).string(), 0), 0u);
        c.check(dz::testing::read_docx(out(name)), r.result);
    }
}

TEST_F(WordTest, EditsInPlace) {
    // A paragraph whose text is split across two runs, one in one run, and a table cell.
    fs::create_directories(out(""));
    // The first paragraph's "Hello" spans the runs "Hel" and "lo there", so no single run contains
    // the search text.
    dz::testing::python_read(R"PY(
import sys, docx
d = docx.Document()
p = d.add_paragraph(); p.add_run("Hel"); p.add_run("lo there")
d.add_paragraph("Hello again")
d.add_paragraph("nothing here")
d.add_table(rows=1, cols=1).cell(0, 0).text = "Hello cell"
d.save(sys.argv[1])
print("{}")
)PY",
                             out("edit.docx"));
    const std::string path = out("edit.docx").string();
    struct Step {
        Json action;
        std::string message;
    };
    // The count of 3 covers the split paragraph, "Hello again" and the table cell. Here the
    // replacement goes under "replace_text". The two steps that miss their required field fail
    // with the messages shown and leave the document unchanged for the steps that follow.
    const Step steps[] = {
        {{{"operation", "replace_text"}, {"find", "Hello"}, {"replace_text", "Bye"}},
         "text replaced in 3 block(s): " + path},
        {{{"operation", "append_text"}, {"text", "Appended line"}}, "paragraph appended: " + path},
        {{{"operation", "append_paragraph"}}, "text required"},
        {{{"operation", "replace_text"}}, "find required"},
        {{{"operation", "append_section"}, {"section", {{"heading", "Later"}, {"bullets", {"b1"}}}}},
         "section appended: " + path},
        {{{"operation", "insert_table"}, {"columns", {"K"}}, {"rows", Json::array({{"V"}})}},
         "table inserted: " + path},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.message);
        Json action = s.action;
        action["app"] = "word";
        action["path"] = "outputs/edit.docx";
        auto r = office::execute_office_runtime(action);
        // The result is compared with the message whether the operation succeeded or not.
        EXPECT_EQ(r.result, s.message);
    }
    Json doc = dz::testing::read_docx(out("edit.docx"));
    auto t = texts(doc);
    EXPECT_EQ(t[0], "Hello there"); // split across runs: counted, left as it was
    EXPECT_EQ(t[1], "Bye again");
    EXPECT_TRUE(has(t, "Appended line"));
    EXPECT_TRUE(has(t, "Later"));
    EXPECT_TRUE(has(t, "b1"));
    EXPECT_EQ(doc["tables"][0][0][0], "Bye cell");
    // insert_table adds a second table after the existing one: header K, then row V.
    EXPECT_EQ(doc["tables"][1], Json::parse(R"([["K"],["V"]])"));
    for (const auto& entry : fs::directory_iterator(out("")))
        EXPECT_EQ(entry.path().extension(), ".docx") << entry.path(); // no temporary file left behind
}

// A writer that dies half-way (after writing part of its output) leaves the target as it was and no
// temporary file behind.
TEST_F(WordTest, FailedWriteLeavesTheTargetAsItWas) {
    // Creates the target with the real writer first, so there is content that must survive.
    ASSERT_TRUE(
        office::execute_office_runtime(Json{{"app", "word"}, {"path", "outputs/keep.docx"}, {"title", "Old"}})
            .ok);
    const std::string before = rt.read(out("keep.docx"));
    // This writer reads the request from stdin, writes partial content to the request's temp_path,
    // and exits with status 3.
    const fs::path dying =
        rt.write(rt.root / "dying-python",
                 "#!/bin/sh\nexec /usr/bin/python3 -c 'import json,sys; r=json.load(sys.stdin); "
                 "open(r[\"temp_path\"],\"w\").write(\"half\"); sys.exit(3)'\n");
    fs::permissions(dying, fs::perms::owner_all);
    // Both the replacing rebuild and the append below go through this script, and the path is
    // cleared before the checks.
    dz::platform::set_program_path("python3", dying.string());
    auto rebuild = office::execute_office_runtime(
        Json{{"app", "word"}, {"path", "outputs/keep.docx"}, {"title", "New"}, {"replace", true}});
    auto append = office::execute_office_runtime(Json{
        {"app", "word"}, {"operation", "append_paragraph"}, {"path", "outputs/keep.docx"}, {"text", "x"}});
    dz::platform::set_program_path("python3", "");
    EXPECT_FALSE(rebuild.ok);
    EXPECT_FALSE(append.ok);
    // The target's bytes are exactly what they were before either failed operation.
    EXPECT_EQ(rt.read(out("keep.docx")), before);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(out("")))
        left.push_back(entry.path().filename());
    // Only keep.docx remains, so the partial file written at temp_path has been removed.
    EXPECT_EQ(left, std::vector<fs::path>{"keep.docx"});
    // With the real writer the same rebuild replaces the document.
    ASSERT_TRUE(office::execute_office_runtime(
                    Json{{"app", "word"}, {"path", "outputs/keep.docx"}, {"title", "New"}, {"replace", true}})
                    .ok);
    // The rebuilt document's first paragraph now carries the new title.
    EXPECT_EQ(dz::testing::read_docx(out("keep.docx"))["paragraphs"][0]["text"], "New");
}

} // namespace
