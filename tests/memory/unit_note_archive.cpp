// The notes the system writes by itself are bounded: past the bound the oldest are folded, word for word,
// into monthly archive notes; notes of the user and the model are never touched.
#include "core/clock.hpp"
#include "core/json_store.hpp"
#include "memory/note_archive.hpp"
#include "memory/note_files.hpp"
#include "memory/note_index.hpp"
#include "memory/workspace_notes.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>
#include <set>

using dz::Json;
using dz::testing::read_file;
using dz::testing::TempRuntime;
namespace mem = dz::memory;
namespace fs = std::filesystem;

namespace {

std::set<std::string> names_in(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& f : mem::note_files(root))
        out.insert(f.filename().string());
    return out;
}

// A notes folder holding as many system notes as the bound allows, before any fold.
fs::path notes_at_their_bound(const Json& tags) {
    const fs::path root = mem::ensure_workspace_memory(mem::workspace_memory_dir());
    for (std::size_t i = 0; i < mem::SYSTEM_NOTES_MAX; ++i)
        mem::write_system_note(root, "outcome " + std::to_string(i), "text", tags, "cli");
    return root;
}

} // namespace

TEST(NoteArchive, OldestSystemNotesFoldIntoMonthlyArchivesAndOthersStay) {
    TempRuntime rt;
    auto clk = std::make_shared<dz::ManualClock>(1768435200.0); // 2026-01-15 (UTC)
    dz::set_clock(clk);
    const fs::path root = mem::ensure_workspace_memory(mem::workspace_memory_dir());

    // Every kind of note there is, spread over two months.
    struct Kind {
        std::string title;
        Json tags;
        std::string source;
        bool system;
    } kinds[] = {
        {"outcome", Json::array({"task_outcome", "web", "done"}), "web", true},
        {"plan_task_1", Json::array({"agent_plan", "cli"}), "agent_planner", true},
        {"remembered", Json::array({"long_memory", "family"}), "assistant", true},
        {"research by the model", Json::array({"research"}), "assistant", false},
        {"my own note", Json::array({"task_outcome"}), "manual", false},
        {"plan by hand", Json::array({"agent_plan"}), "assistant", false},
    };
    std::vector<fs::path> system_notes, other_notes;
    for (int i = 0; i < 60; ++i) {
        clk->advance(i == 30 ? 40 * 86400.0 : 60.0); // the second half in February
        const Kind& k = kinds[i % 6];
        fs::path p = mem::write_note(root, k.title + " " + std::to_string(i),
                                     "body of note " + std::to_string(i) + " word" + std::to_string(1000 + i),
                                     k.tags, k.source);
        (k.system ? system_notes : other_notes).push_back(p);
    }
    ASSERT_EQ(system_notes.size(), 30u);

    EXPECT_EQ(mem::compact_system_notes(root, 30, 10), 0u); // at the bound: nothing to do
    EXPECT_EQ(mem::compact_system_notes(root, 25, 10), 20u);

    const std::set<std::string> after = names_in(root);
    for (const auto& p : other_notes)
        EXPECT_TRUE(after.count(p.filename().string())) << p;
    for (std::size_t i = 0; i < system_notes.size(); ++i)
        EXPECT_EQ(after.count(system_notes[i].filename().string()), i >= 20 ? 1u : 0u) << system_notes[i];
    const fs::path archive_dir = root / mem::SYSTEM_NOTES_ARCHIVE_DIR;
    std::set<std::string> archives;
    for (const auto& e : fs::directory_iterator(archive_dir))
        archives.insert(e.path().filename().string());
    ASSERT_EQ(archives, (std::set<std::string>{"2026-01.md", "2026-02.md"}));
    Json january = mem::read_note(archive_dir / "2026-01.md");
    EXPECT_EQ(january["meta"]["title"], "Workspace archive 2026-01");
    EXPECT_EQ(january["meta"]["tags"], Json::array({"workspace_archive"}));
    const std::string text = january["content"];
    EXPECT_NE(text.find("## outcome 0\n- file: " + system_notes[0].filename().string()), std::string::npos);

    // Every folded note is there word for word, readable through the action; the folder's own notes are
    // what the search covers.
    for (int i : {0, 13, 37}) {
        const std::string word = "word" + std::to_string(1000 + i);
        const fs::path month = archive_dir / (i < 30 ? "2026-01.md" : "2026-02.md");
        auto read =
            mem::execute_workspace_memory_runtime(Json{{"op", "read"}, {"path", month.string()}}, true);
        ASSERT_TRUE(read.ok) << read.result;
        EXPECT_NE(
            read.result["content"].get<std::string>().find("body of note " + std::to_string(i) + " " + word),
            std::string::npos)
            << word;
        EXPECT_EQ(mem::search_notes(root, word, 5), Json::array()) << word;
    }
    for (int i : {40, 55}) { // not folded: still a note of its own
        const std::string word = "word" + std::to_string(1000 + i);
        EXPECT_EQ(mem::search_notes(root, word, 5).size(), 1u) << word;
        EXPECT_EQ(mem::search_notes(root, word, 5), mem::scan_search_notes(root, {word}, 5));
    }
    // A later fold of the same month adds to its archive.
    for (int i = 0; i < 20; ++i, clk->advance(1.0))
        mem::write_note(root, "outcome late " + std::to_string(i), "late text " + std::to_string(i),
                        kinds[0].tags, "web");
    EXPECT_EQ(mem::compact_system_notes(root, 25, 10), 20u);
    const std::string february = mem::read_note(archive_dir / "2026-02.md")["content"];
    EXPECT_NE(february.find("body of note 31"), std::string::npos);
    EXPECT_NE(february.find("late text 9"), std::string::npos);
    EXPECT_EQ(february.find("late text 10"), std::string::npos); // the ten newest stay
    dz::set_clock(nullptr);
}

TEST(NoteArchive, WritingPastTheBoundFolds) {
    TempRuntime rt;
    const Json tags = Json::array({"task_outcome", "cli", "done"});
    const fs::path root = notes_at_their_bound(tags);
    EXPECT_EQ(names_in(root).size(), mem::SYSTEM_NOTES_MAX);
    mem::write_system_note(root, "one more", "text", tags, "cli");
    mem::settle_note_index(); // the fold follows on the index worker
    const std::set<std::string> names = names_in(root);
    EXPECT_EQ(names.size(), mem::SYSTEM_NOTES_KEPT);
    EXPECT_TRUE(fs::exists(root / mem::SYSTEM_NOTES_ARCHIVE_DIR));
}

TEST(NoteArchive, TheWriterPastTheBoundDoesNotWaitForTheFold) {
    // The fold follows on the index worker. Here the notes' lock, which the fold takes, is held by the
    // writing thread itself: the write still returns, the fold waits, and it folds once the lock is free.
    TempRuntime rt;
    const Json tags = Json::array({"task_outcome", "cli", "done"});
    const fs::path root = notes_at_their_bound(tags);
    mem::settle_note_index();
    {
        dz::FileLock held(mem::notes_lock_path(root));
        mem::write_system_note(root, "one more", "text", tags, "cli");
        EXPECT_EQ(names_in(root).size(), mem::SYSTEM_NOTES_MAX + 1);
    }
    mem::settle_note_index();
    EXPECT_EQ(names_in(root).size(), mem::SYSTEM_NOTES_KEPT);
    EXPECT_EQ(mem::search_notes(root, "outcome", 1000), mem::scan_search_notes(root, {"outcome"}, 1000));
}
