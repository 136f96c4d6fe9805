/*
 * Table-driven tests of execute_file_action_runtime, which takes a JSON action (op or action,
 * path, content, old/new/count) and a flag choosing between a short text answer and a detailed
 * record. Each case gets a fresh TempRuntime and runs its setup. It then writes the runtime's real
 * folders into the action and the expected texts through expand/expand_json. Last, it compares ok,
 * the answer and, if asked, one file's exact bytes afterwards. The expected answers show that
 * paths under outputs/ land in the work folder and other relative paths in the base folder.
 */
#include "core/clock.hpp"
#include "core/json_store.hpp"
#include "core/text.hpp"
#include "exec/file_actions.hpp"
#include "platform/opener.hpp"
#include "platform/recording_program.hpp"
#include "support/temp_runtime.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>

namespace fs = std::filesystem;
using dz::Json;
using dz::exec::execute_file_action_runtime;
using dz::testing::read_file;
using dz::testing::TempRuntime;
using dz::testing::write_file;

namespace {

// "{base}", "{work}", "{home}", "{root}" in expected texts stand for the runtime's folders.
std::string expand(const TempRuntime& rt, std::string text) {
    // Each case has its own temporary folders, so expected texts can only name them through
    // placeholders filled in here.
    text = dz::replace_all(text, "{base}", rt.base.string());
    text = dz::replace_all(text, "{work}", rt.work.string());
    text = dz::replace_all(text, "{home}", rt.home.string());
    return dz::replace_all(text, "{root}", rt.root.string());
}

// Strings are expanded, and objects and arrays are walked recursively, but only their values
// change, never their keys. Numbers, booleans and null are copied unchanged.
Json expand_json(const TempRuntime& rt, const Json& v) {
    if (v.is_string()) return expand(rt, v.get<std::string>());
    Json out = v;
    if (v.is_object() || v.is_array())
        for (auto it = out.begin(); it != out.end(); ++it)
            *it = expand_json(rt, *it);
    return out;
}

// One file action and what it must produce. When file is empty, no file is checked; otherwise
// contents gives its exact bytes, or nullopt requires that it does not exist.
struct OpCase {
    std::string name;
    std::function<void(const TempRuntime&)> setup;
    Json action;
    bool ok;
    std::string answer;                  // the short answer or failure text
    std::string file;                    // a file to check afterwards ("" = none)
    std::optional<std::string> contents; // its exact bytes; nullopt = it must not exist
};

void write_in(const fs::path& p, const std::string& s) {
    write_file(p, s);
}

std::string fmt_name(int i) {
    // Zero-padding to three digits makes name order match number order. f000.txt to f249.txt
    // therefore sort so that the first 200 are f000 to f199.
    char buf[16];
    std::snprintf(buf, sizeof buf, "f%03d.txt", i);
    return buf;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST(FileActions, OperationsAnswerTheirShortFormsAndLeaveTheExpectedFiles) {
    const std::vector<OpCase> cases = {
        {"without op a file is read",
         [](auto& rt) { write_in(rt.base / "notes.txt", "hello"); },
         {{"path", "notes.txt"}},
         true,
         "hello",
         "",
         std::string()},
        {"op falls back to action and is lower-cased",
         [](auto&) {},
         {{"action", " WRITE "}, {"path", "outputs/a.txt"}, {"content", "x"}},
         true,
         "written: {work}/outputs/a.txt",
         "{work}/outputs/a.txt",
         "x"},
        {"reading outside every writable scope fails even for reading",
         [](auto& rt) { write_in(rt.root / "elsewhere/x.txt", "secret"); },
         {{"op", "read"}, {"path", "{root}/elsewhere/x.txt"}},
         false,
         "path is outside allowed writable scopes",
         "",
         std::string()},
        {"no path", [](auto&) {}, {{"op", "read"}}, false, "path is required", "", std::string()},
        {"blank path",
         [](auto&) {},
         {{"op", "read"}, {"path", "  "}},
         false,
         "path is empty",
         "",
         std::string()},
        {"read of a missing file",
         [](auto&) {},
         {{"path", "nothing.txt"}},
         false,
         "file not found",
         "",
         std::string()},
        {"read: byte-order mark skipped, CR LF and CR become LF, undecodable bytes dropped",
         [](auto& rt) { write_in(rt.base / "w.txt", "\xEF\xBB\xBFone\r\ntwo\rthree\xFF!\n"); },
         {{"path", "w.txt"}},
         true,
         "one\ntwo\nthree!\n",
         "",
         std::string()},
        {"read is shortened to 2500 characters, counted as characters",
         [](auto& rt) { write_in(rt.base / "long.txt", repeat("é", 3000)); },
         {{"path", "long.txt"}},
         true,
         repeat("é", 2500) + "...(truncated)",
         "",
         std::string()},
        {"write creates parent folders and keeps line feeds",
         [](auto&) {},
         {{"op", "write"}, {"path", "outputs/deep/er/b.txt"}, {"content", "line1\nline2"}},
         true,
         "written: {work}/outputs/deep/er/b.txt",
         "{work}/outputs/deep/er/b.txt",
         "line1\nline2"},
        {"write replaces the whole file",
         [](auto& rt) { write_in(rt.base / "c.txt", "old old old"); },
         {{"op", "write"}, {"path", "c.txt"}, {"content", "new"}},
         true,
         "written: {base}/c.txt",
         "{base}/c.txt",
         "new"},
        {"write without content empties the file",
         [](auto& rt) { write_in(rt.base / "c.txt", "old"); },
         {{"op", "write"}, {"path", "c.txt"}},
         true,
         "written: {base}/c.txt",
         "{base}/c.txt",
         ""},
        {"structured content is written as JSON text",
         [](auto&) {},
         {{"op", "write"}, {"path", "outputs/d.json"}, {"content", {{"a", 1}, {"名", "值"}}}},
         true,
         "written: {work}/outputs/d.json",
         "{work}/outputs/d.json",
         "{\n  \"a\": 1,\n  \"名\": \"值\"\n}"},
        {"append adds to the end and creates what is missing",
         [](auto& rt) { write_in(rt.home / "log.txt", "a\n"); },
         {{"op", "append"}, {"path", "{home}/log.txt"}, {"content", "b\n"}},
         true,
         "appended: {home}/log.txt",
         "{home}/log.txt",
         "a\nb\n"},
        {"a folder where a file is needed is an error with its reason",
         [](auto& rt) { fs::create_directories(rt.base / "folder"); },
         {{"op", "read"}, {"path", "folder"}},
         false,
         "Is a directory: {base}/folder",
         "",
         std::string()},
        {"a named pipe is refused rather than waited on",
         [](auto& rt) { ASSERT_EQ(::mkfifo((rt.base / "pipe").c_str(), 0600), 0); },
         {{"op", "read"}, {"path", "pipe"}},
         false,
         "not a regular file: {base}/pipe",
         "",
         std::string()},
        {"writing into a named pipe nobody reads is refused too",
         [](auto& rt) { ASSERT_EQ(::mkfifo((rt.base / "pipe").c_str(), 0600), 0); },
         {{"op", "write"}, {"path", "pipe"}, {"content", "x"}},
         false,
         "No such device or address: {base}/pipe",
         "",
         std::string()},
        {"list of a missing folder",
         [](auto&) {},
         {{"op", "list"}, {"path", "outputs/none"}},
         false,
         "directory not found",
         "",
         std::string()},
        {"list of a file is not a folder",
         [](auto& rt) { write_in(rt.base / "f.txt", "x"); },
         {{"op", "list"}, {"path", "f.txt"}},
         false,
         "directory not found",
         "",
         std::string()},
        {"list is sorted by character code",
         [](auto& rt) {
             // Expected order follows byte values. 'B' (0x42) comes before '_' (0x5F), then 'a'
             // (0x61) and 'b'. "ä.txt" comes last because its first UTF-8 byte, 0xC3, is above
             // every ASCII byte.
             for (auto n : {"b.txt", "B.txt", "a", "ä.txt", "_x"})
                 write_in(rt.work / "outputs/l" / n, "");
         },
         {{"op", "list"}, {"path", "outputs/l"}},
         true,
         "B.txt\n_x\na\nb.txt\nä.txt",
         "",
         std::string()},
        {"list answers names that are not UTF-8 without their undecodable bytes",
         [](auto& rt) { write_in(rt.work / "outputs/u/n\xFF.txt", ""); },
         {{"op", "list"}, {"path", "outputs/u"}},
         true,
         "n.txt",
         "",
         std::string()},
        {"exists on a present file",
         [](auto& rt) { write_in(rt.base / "e.txt", ""); },
         {{"op", "exists"}, {"path", "e.txt"}},
         true,
         "exists: {base}/e.txt",
         "",
         std::string()},
        {"exists on a missing file fails with the word missing",
         [](auto&) {},
         {{"op", "exists"}, {"path", "outputs/gone.txt"}},
         false,
         "missing: {work}/outputs/gone.txt",
         "{work}/outputs/gone.txt",
         std::nullopt},
        {"mkdir creates parents",
         [](auto&) {},
         {{"op", "mkdir"}, {"path", "outputs/x/y/z"}},
         true,
         "directory ready: {work}/outputs/x/y/z",
         "",
         std::string()},
        {"mkdir of an existing folder is fine",
         [](auto& rt) { fs::create_directories(rt.work / "outputs/x"); },
         {{"op", "mkdir"}, {"path", "outputs/x"}},
         true,
         "directory ready: {work}/outputs/x",
         "",
         std::string()},
        {"mkdir over a file fails",
         [](auto& rt) { write_in(rt.work / "outputs/f", "keep"); },
         {{"op", "mkdir"}, {"path", "outputs/f"}},
         false,
         "File exists: {work}/outputs/f",
         "{work}/outputs/f",
         "keep"},
        {"unknown operation",
         [](auto&) {},
         {{"op", "chmod"}, {"path", "x.txt"}},
         false,
         "unsupported file op: chmod",
         "",
         std::string()},
        {"a missing path fails before an unknown operation",
         [](auto&) {},
         {{"op", "chmod"}},
         false,
         "path is required",
         "",
         std::string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh runtime per case keeps files apart: two cases both create "pipe" and two create
        // "c.txt".
        TempRuntime rt;
        c.setup(rt);
        // false asks for the short form, so the result is compared below as a plain Json string.
        auto r = execute_file_action_runtime(expand_json(rt, c.action), false);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.result, Json(expand(rt, c.answer)));
        // The file check runs even for failing cases. "mkdir over a file" must leave "keep" in
        // place, and the "exists" case must not create the file it asked about.
        if (!c.file.empty()) {
            fs::path p = expand(rt, c.file);
            if (c.contents) {
                EXPECT_EQ(read_file(p), *c.contents);
            } else {
                EXPECT_FALSE(fs::exists(p));
            }
        }
    }
}

TEST(FileActions, ReplaceChangesOnlyWhatWasAskedAndNeverReportsAnEmptySuccess) {
    struct Case {
        std::string name;
        std::string before;
        Json fields;
        bool ok;
        std::string answer;
        std::string after;
    };
    // count rules shown by the cases. A positive count replaces that many occurrences from the
    // start, and numeric text such as "1" counts too. A missing, non-numeric or negative count
    // replaces all. A count of 0 fails and changes nothing. The file's CR LF style is applied to
    // the new text, old text given with CR LF still matches an LF file, and a leading byte-order
    // mark survives.
    const std::vector<Case> cases = {
        {"count 1 changes the first occurrence only",
         "a-a-a",
         {{"old", "a"}, {"new", "b"}, {"count", 1}},
         true,
         "replaced text in: {path}",
         "b-a-a"},
        {"count 2",
         "a-a-a",
         {{"old", "a"}, {"new", "b"}, {"count", 2}},
         true,
         "replaced text in: {path}",
         "b-b-a"},
        {"no count replaces all",
         "a-a-a",
         {{"old", "a"}, {"new", "b"}},
         true,
         "replaced text in: {path}",
         "b-b-b"},
        {"count that is not a number replaces all",
         "a-a-a",
         {{"old", "a"}, {"new", "b"}, {"count", "x"}},
         true,
         "replaced text in: {path}",
         "b-b-b"},
        {"negative count replaces all",
         "a-a-a",
         {{"old", "a"}, {"new", "b"}, {"count", -1}},
         true,
         "replaced text in: {path}",
         "b-b-b"},
        {"count as a number text",
         "a-a-a",
         {{"old", "a"}, {"new", "b"}, {"count", "1"}},
         true,
         "replaced text in: {path}",
         "b-a-a"},
        {"count 0 changes nothing and says so",
         "a-a-a",
         {{"old", "a"}, {"new", "b"}, {"count", 0}},
         false,
         "nothing replaced: count is 0",
         "a-a-a"},
        {"old text that is not there fails",
         "a-a-a",
         {{"old", "zzz"}, {"new", "b"}},
         false,
         "old text not found",
         "a-a-a"},
        {"empty old text fails", "a-a-a", {{"old", ""}, {"new", "b"}}, false, "old text is empty", "a-a-a"},
        {"no new text deletes the occurrences",
         "a-b-a",
         {{"old", "a-"}},
         true,
         "replaced text in: {path}",
         "b-a"},
        {"CR LF file keeps CR LF, also for new line breaks",
         "x\r\ny\r\nz\r\n",
         {{"old", "y\nz"}, {"new", "1\n2\n3"}},
         true,
         "replaced text in: {path}",
         "x\r\n1\r\n2\r\n3\r\n"},
        {"old text given with CR LF still matches an LF file",
         "x\ny\n",
         {{"old", "x\r\ny"}, {"new", "q"}},
         true,
         "replaced text in: {path}",
         "q\n"},
        {"LF file stays LF",
         "x\ny\n",
         {{"old", "y"}, {"new", "1\n2"}},
         true,
         "replaced text in: {path}",
         "x\n1\n2\n"},
        {"byte-order mark is kept",
         "\xEF\xBB\xBFhello",
         {{"old", "hello"}, {"new", "bye"}},
         true,
         "replaced text in: {path}",
         "\xEF\xBB\xBF"
         "bye"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRuntime rt;
        // rt.write returns the full path, and that path goes into the action, so the file is
        // addressed exactly.
        fs::path p = rt.write("outputs_r.txt", c.before);
        Json action = c.fields;
        action["op"] = "replace";
        action["path"] = p.string();
        auto r = execute_file_action_runtime(action, false);
        EXPECT_EQ(r.ok, c.ok);
        // The file path is known only after writing, so {path} in the expected answer is filled in
        // here.
        EXPECT_EQ(r.result, Json(dz::replace_all(c.answer, "{path}", p.string())));
        // The bytes are checked for failing cases too: every failure must leave the file as it
        // was.
        EXPECT_EQ(read_file(p), c.after);
    }

    TempRuntime rt;
    // This runtime is otherwise empty, so missing.txt cannot exist. Replace must fail without
    // creating it.
    auto r = execute_file_action_runtime({{"op", "replace"}, {"path", "missing.txt"}, {"old", "a"}}, false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result, "file not found");
    EXPECT_FALSE(fs::exists(rt.base / "missing.txt"));
}

TEST(FileActions, DetailedRecordsCarryTheirKeysInOrder) {
    TempRuntime rt;
    fs::path f = rt.write("doc.txt", "abc\r\n");
    auto keys = [](const Json& j) {
        std::vector<std::string> k;
        // items() gives keys in stored order. Comparing them checks that records keep insertion
        // order, where a sorted map would put bytes before content.
        for (auto& [key, v] : j.items())
            k.push_back(key);
        return k;
    };
    using K = std::vector<std::string>;

    auto r = execute_file_action_runtime({{"op", "read"}, {"path", "doc.txt"}}, true);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(keys(r.result), (K{"op", "path", "exists", "content", "bytes"}));
    EXPECT_EQ(r.result["path"], f.string());
    EXPECT_EQ(r.result["exists"], true);
    EXPECT_EQ(r.result["content"], "abc\n");
    // Worked example: "abc\r\n" is 5 bytes on disk. content shows it with LF only, while bytes
    // counts the file as stored.
    EXPECT_EQ(r.result["bytes"], 5);

    r = execute_file_action_runtime({{"op", "write"}, {"path", "outputs/n.txt"}, {"content", "日本"}}, true);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(keys(r.result), (K{"op", "path", "exists", "bytes", "message"}));
    // "日本" is two three-byte UTF-8 characters, so bytes is 6.
    EXPECT_EQ(r.result["bytes"], 6);
    EXPECT_EQ(r.result["message"], "written: " + (rt.work / "outputs/n.txt").string());

    r = execute_file_action_runtime({{"op", "mkdir"}, {"path", "outputs/m"}}, true);
    EXPECT_EQ(keys(r.result), (K{"op", "path", "exists", "message"}));
    EXPECT_EQ(r.result["exists"], true);

    // Failures answer their message in both forms.
    r = execute_file_action_runtime({{"op", "read"}, {"path", "nope.txt"}}, true);
    EXPECT_FALSE(r.ok);
    // Even with details on, a failure answers just its message.
    EXPECT_EQ(r.result, "file not found");

    // A missing path fails the "exists" test and still answers its record.
    r = execute_file_action_runtime({{"op", "exists"}, {"path", "outputs/gone.txt"}}, true);
    EXPECT_FALSE(r.ok);
    const std::string gone = (rt.work / "outputs/gone.txt").string();
    EXPECT_EQ(r.result,
              (Json{{"op", "exists"}, {"path", gone}, {"exists", false}, {"message", "missing: " + gone}}));
    // The failed "exists" check still answers the same four keys as a successful mkdir, with
    // exists false.
    EXPECT_EQ(keys(r.result), (K{"op", "path", "exists", "message"}));
}

TEST(FileActions, ListOfManyEntriesKeepsTheFirst200AndCountsAll) {
    TempRuntime rt;
    fs::path dir = rt.work / "outputs/many";
    // 250 empty files, more than the 200 entries a listing returns.
    for (int i = 0; i < 250; ++i)
        write_file(dir / fmt_name(i), "");
    auto r = execute_file_action_runtime({{"op", "list"}, {"path", "outputs/many"}}, true);
    ASSERT_TRUE(r.ok);
    // count reports every entry, while items holds only the first 200 in sorted order.
    EXPECT_EQ(r.result["count"], 250);
    ASSERT_EQ(r.result["items"].size(), 200u);
    EXPECT_EQ(r.result["items"][0], "f000.txt");
    EXPECT_EQ(r.result["items"][199], "f199.txt");
    EXPECT_EQ(r.result["exists"], true);
}

} // namespace
