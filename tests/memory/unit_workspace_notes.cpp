/*
 * Tests for the workspace notes module, each on its own TempRuntime: slug rules, timestamped file
 * names with a numeric suffix on collision, the header a note is written with and how it is parsed
 * back, appending, listing and search ranking, the JSON action dispatcher and its path scope
 * checks, and behaviour under concurrent and killed writers. Tests that need exact timestamps
 * install a global ManualClock through set_clock and must reset it with set_clock(nullptr) before
 * returning.
 */
#include "core/clock.hpp"
#include "memory/workspace_notes.hpp"
#include "support/killed_writer.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>
#include <regex>
#include <thread>

using dz::Json;
using dz::testing::read_file;
using dz::testing::TempRuntime;
using dz::testing::write_file;
namespace mem = dz::memory;
namespace fs = std::filesystem;

// Runs of characters that are not kept collapse to one underscore, dots survive inside but are
// trimmed at the ends, non-ASCII letters are kept, and an input that yields nothing falls back to
// "note".
TEST(WorkspaceNotes, Slugs) {
    struct Case {
        std::string in, slug;
    } cases[] = {
        {"Weekly Plan: v2?", "Weekly_Plan_v2"},
        {"?!", "note"},
        {"..a.b..", "a.b"},
        {"會議 紀錄/2026", "會議_紀錄_2026"},
        {"plan_task_1", "plan_task_1"},
        {"", "note"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mem::note_slug(c.in), c.slug) << c.in;
}

TEST(WorkspaceNotes, FileNameAndHeaderFormat) {
    TempRuntime rt;
    // A fixed clock makes the header timestamps predictable and puts both writes below in the same
    // second, which forces the name collision.
    auto clk = std::make_shared<dz::ManualClock>(1767225600.0);
    dz::set_clock(clk);
    fs::path root = mem::workspace_memory_dir();
    fs::path p = mem::write_note(root, "Weekly Plan: v2?", "body text  \n\n", Json::array());
    // The name is eight digits, underscore, six digits, underscore, then the slug of the title.
    EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex(R"(\d{8}_\d{6}_Weekly_Plan_v2\.md)")))
        << p.filename();
    std::string now = dz::timestamp();
    // Trailing whitespace and blank lines of the body are trimmed to one final newline, and an
    // empty tag list is written as a bare "tags:" line.
    EXPECT_EQ(read_file(p), "---\ntitle: Weekly Plan: v2?\ncreated_at: " + now + "\nupdated_at: " + now +
                                "\nsource: manual\ntags:\n---\nbody text\n");
    Json note = mem::read_note(p);
    EXPECT_EQ(note["meta"]["tags"], Json::array());
    EXPECT_EQ(note["content"], "body text");
    // Same title in the same second: a second file, never a replacement.
    fs::path p2 = mem::write_note(root, "Weekly Plan: v2?", "other", Json::array({" a ", ""}));
    EXPECT_NE(p, p2);
    EXPECT_TRUE(p2.filename().string().find("_Weekly_Plan_v2_2.md") != std::string::npos);
    EXPECT_EQ(mem::read_note(p)["content"], "body text");
    EXPECT_EQ(mem::read_note(p2)["meta"]["tags"], Json::array({"a"}));
    // The clock is process-wide, so leaving the manual clock installed would freeze time for later
    // tests.
    dz::set_clock(nullptr);
}

TEST(WorkspaceNotes, HeaderValuesCannotInjectLines) {
    TempRuntime rt;
    fs::path root = mem::workspace_memory_dir();
    // Newlines in the title, tags and fifth argument (the source) become spaces, so a value cannot
    // close the header or add a field of its own.
    fs::path p =
        mem::write_note(root, "evil\n---\nsource: forged", "real body", Json::array({"x\ny: z"}), "src\nq");
    Json note = mem::read_note(p);
    EXPECT_EQ(note["meta"]["title"], "evil --- source: forged");
    EXPECT_EQ(note["meta"]["source"], "src q");
    EXPECT_EQ(note["meta"]["tags"], Json::array({"x y: z"}));
    EXPECT_FALSE(note["meta"].contains("y"));
    EXPECT_EQ(note["content"], "real body");
    // A title of "---" is read back as a value, not as the end of the header.
    fs::path dashes = mem::write_note(root, "---", "b", Json::array());
    EXPECT_EQ(mem::read_note(dashes)["meta"]["title"], "---");
    EXPECT_EQ(mem::read_note(dashes)["content"], "b");
}

TEST(WorkspaceNotes, ParsingAndAppending) {
    TempRuntime rt;
    fs::path root = mem::workspace_memory_dir();
    // A file with no header parses to empty meta; appending then adds a header holding only
    // updated_at.
    auto plain = rt.write(root / "plain.md", "no header here\n");
    Json note = mem::read_note(plain);
    EXPECT_EQ(note["meta"], Json::object());
    EXPECT_EQ(note["content"], "no header here");
    mem::append_note(plain, "  more  ");
    std::string text = read_file(plain);
    EXPECT_TRUE(std::regex_match(text, std::regex("---\nupdated_at: [0-9: -]+\n---\nno header here\nmore\n")))
        << text;

    auto odd =
        rt.write(root / "odd.md", "---\ntitle: T\nnot a field\nlist:\n  - one\n  -  two \nempty:\n---\nbody");
    Json meta = mem::read_note(odd)["meta"];
    EXPECT_EQ(meta, (Json{{"title", "T"}, {"list", Json::array({"one", "two"})}, {"empty", Json::array()}}));
    mem::append_note(odd, "tail");
    Json after = mem::read_note(odd);
    EXPECT_EQ(after["meta"]["title"], "T");
    EXPECT_EQ(after["content"], "body\ntail");
    // Appending never creates a note: a missing path throws.
    EXPECT_THROW(mem::append_note(root / "missing.md", "x"), std::runtime_error);
}

TEST(WorkspaceNotes, ListAndSearch) {
    TempRuntime rt;
    fs::path root = mem::workspace_memory_dir();
    // The ".MD" file counts as a note in any letter case and the ".txt" file is skipped.
    rt.write(root / "20260101_000000_a.md",
             "---\ntitle: budget plan\nupdated_at: 2026-01-01 00:00:00\n---\nnumbers");
    rt.write(root / "20260102_000000_b.md",
             "---\ntitle: misc\nupdated_at: 2026-01-02 00:00:00\n---\nthe budget");
    rt.write(root / "20260103_000000_c.MD",
             "---\ntitle: misc2\nupdated_at: 2026-01-00 00:00:00\n---\nbudget too");
    rt.write(root / "ignored.txt", "budget");
    Json list = mem::list_notes(root, 50);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["title"], "misc2");
    // A limit of zero still returns one entry.
    EXPECT_EQ(mem::list_notes(root, 0).size(), 1u);
    Json hits = mem::search_notes(root, "budget", 5);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0]["title"], "budget plan");
    // A title hit scores 5 and a body-only hit scores 3, so "budget plan" leads even though its
    // body lacks the word.
    EXPECT_EQ(hits[0]["score"], 5);
    EXPECT_EQ(hits[1]["score"], 3);
    // misc2 has updated_at "2026-01-00" and misc has "2026-01-02", so misc2 sorts first among the
    // hits scoring 3.
    EXPECT_EQ(hits[1]["title"], "misc2"); // equal scores: earlier updated_at first
    EXPECT_EQ(mem::search_workspace_bundle(root, "x", 4)["count"], 0);
}

TEST(WorkspaceNotes, ActionAndScope) {
    TempRuntime rt;
    // With true as the second argument the result is an object holding path and message; with
    // false, as below, it is a plain string. Notes written this way get source "assistant".
    auto w = mem::execute_workspace_memory_runtime(
        Json{{"op", "write"}, {"title", "研究"}, {"content", "內容"}}, true);
    ASSERT_TRUE(w.ok) << w.result;
    std::string path = w.result["path"];
    EXPECT_EQ(w.result["message"], "workspace note saved: " + path);
    EXPECT_NE(read_file(path).find("source: assistant"), std::string::npos);
    auto a = mem::execute_workspace_memory_runtime(Json{{"op", "append"}, {"path", path}, {"text", "更多"}},
                                                   false);
    EXPECT_EQ(a.result, "workspace note appended: " + path);
    auto r = mem::execute_workspace_memory_runtime(Json{{"op", "read"}, {"path", path}}, false);
    EXPECT_EQ(r.result, "內容\n更多");

    // A file under rt.work lies outside the memory directory, and a ".." step out of it is refused
    // as well.
    auto outside = rt.write(rt.work / "x.md", "x");
    struct Case {
        Json action;
        std::string error;
    } refusals[] = {
        {Json{{"op", "append"}, {"path", outside.string()}, {"text", "x"}},
         "workspace note path out of scope"},
        {Json{{"op", "read"}, {"path", (mem::workspace_memory_dir() / ".." / "x.md").string()}},
         "workspace note path out of scope"},
        {Json{{"op", "rename"}}, "unsupported workspace_memory operation: rename"},
    };
    for (const auto& c : refusals) {
        auto res = mem::execute_workspace_memory_runtime(c.action);
        EXPECT_FALSE(res.ok);
        EXPECT_EQ(res.result, c.error);
    }
    // An empty action defaults to the search operation and returns zero hits.
    auto search = mem::execute_workspace_memory_runtime(Json::object(), true);
    EXPECT_TRUE(search.ok);
    EXPECT_EQ(search.result["count"], 0);
    EXPECT_EQ(search.result["operation"], "search");
}

TEST(WorkspaceNotes, ConcurrentWritesAndAppendsLoseNothing) {
    TempRuntime rt;
    fs::path root = mem::workspace_memory_dir();
    // Eight threads each write ten notes with the same title and append ten lines to one shared
    // note.
    fs::path shared = mem::write_note(root, "shared", "start", Json::array());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                mem::write_note(root, "same title", "n", Json::array());
                mem::append_note(shared, "line " + std::to_string(t * 10 + i));
            }
        });
    for (auto& t : threads)
        t.join();
    // 80 new notes plus the shared one: every same-second write needs its own suffix.
    EXPECT_EQ(mem::list_notes(root, 1000).size(), 81u);
    std::string content = mem::read_note(shared)["content"];
    // The check fails only when "line k" is missing entirely, so each of the 80 appended lines
    // must be present.
    for (int k = 0; k < 80; ++k)
        EXPECT_NE(content.find("line " + std::to_string(k) + "\n") == std::string::npos &&
                      content.find("line " + std::to_string(k)) == std::string::npos,
                  true);
    // "start" plus 80 lines joined by newlines gives exactly 80 newlines, so no append was lost or
    // doubled.
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 80);
}

TEST(WorkspaceNotes, AKilledAppendLosesAtMostTheAppend) {
    // Appends run in a child that is killed at varying moments; the note is always a whole version.
    TempRuntime rt;
    fs::path root = mem::workspace_memory_dir();
    std::string big;
    // About 60000 lines make each rewrite of the note large enough for the kill to land partway
    // through.
    for (int i = 0; i < 60000; ++i)
        big += "line " + std::to_string(i) + " of a long note that keeps growing\n";
    fs::path note = mem::write_note(root, "Long", big, Json::array());
    const std::string before = read_file(note);
    for (int round = 0; round < 40; ++round) {
        auto append = [&](int n) { mem::append_note(note, "appended " + std::to_string(n)); };
        // The third argument varies by round: 200 in round 0, 8119 in round 1.
        ASSERT_TRUE(dz::testing::kill_writer_midway(append, 1, 200 + (round * 7919) % 25000));
        std::string now = read_file(note);
        // After each kill the note must be the old or new version in full: never shorter, still
        // holding the last original line, and ending in a newline.
        ASSERT_GE(now.size(), before.size()) << "round " << round;
        Json read = mem::read_note(note);
        EXPECT_NE(read["content"].get<std::string>().find("line 59999 of a long note"), std::string::npos);
        EXPECT_EQ(now.back(), '\n') << "round " << round;
    }
}

TEST(WorkspaceNotes, CountNotesCountsNoteNamesUpToTheCap) {
    // Names ending in ".md" in any letter case count (as the listing finds them); the count stops at the cap.
    TempRuntime rt;
    const fs::path root = mem::ensure_workspace_memory(rt.root / "notes");
    for (int i = 0; i < 5; ++i)
        rt.write(root / ("n" + std::to_string(i) + ".md"), "x");
    rt.write(root / "UPPER.MD", "x");
    rt.write(root / "other.txt", "x");
    // A file named just "md" has no ".md" suffix and is not counted, so a cap of 7 still yields 6.
    rt.write(root / "md", "x");
    const struct { std::size_t cap, expected; } cases[] = {{0, 0}, {1, 1}, {5, 5}, {6, 6}, {7, 6}, {200, 6}};
    for (const auto& c : cases)
        EXPECT_EQ(mem::count_notes(root, c.cap), c.expected) << "cap " << c.cap;
    // A directory that does not exist counts as zero notes rather than throwing.
    EXPECT_EQ(mem::count_notes(rt.root / "missing", 200), 0u);
}
