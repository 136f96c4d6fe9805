// The notes the system writes by itself are bounded: past the bound the oldest are folded into monthly
// archive notes whose text stays searchable; notes of the user and the model are never touched.
#include "core/clock.hpp"
#include "memory/note_archive.hpp"
#include "memory/note_files.hpp"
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
    std::vector<std::string> archives;
    for (const auto& n : after)
        if (n.find("workspace_archive") != std::string::npos) archives.push_back(n);
    ASSERT_EQ(archives, (std::vector<std::string>{"20260101_000000_workspace_archive_2026_01.md",
                                                  "20260201_000000_workspace_archive_2026_02.md"}));
    Json archive = mem::read_note(root / archives[0]);
    EXPECT_EQ(archive["meta"]["title"], "Workspace archive 2026-01");
    EXPECT_EQ(archive["meta"]["tags"], Json::array({"workspace_archive"}));
    EXPECT_NE(archive["content"].get<std::string>().find("## outcome 0\n- file: "), std::string::npos);

    // The folded text is still found, and the index agrees with the files.
    for (int i : {0, 13, 37}) {
        const std::string word = "word" + std::to_string(1000 + i);
        Json hits = mem::search_notes(root, word, 5);
        ASSERT_EQ(hits.size(), 1u) << word;
        EXPECT_NE(hits[0]["title"].get<std::string>().find("Workspace archive 2026-0"), std::string::npos);
        EXPECT_EQ(hits, mem::scan_search_notes(root, {word}, 5));
    }
    // Archives are never folded again, and a second fold adds a second archive for its month.
    for (int i = 0; i < 20; ++i)
        mem::write_note(root, "outcome late " + std::to_string(i), "late text", kinds[0].tags, "web");
    EXPECT_EQ(mem::compact_system_notes(root, 25, 10), 20u);
    EXPECT_EQ(names_in(root).count("20260201_000000_workspace_archive_2026_02_2.md"), 1u);
    EXPECT_EQ(names_in(root).count("20260101_000000_workspace_archive_2026_01.md"), 1u);
    dz::set_clock(nullptr);
}

TEST(NoteArchive, WritingPastTheBoundFolds) {
    TempRuntime rt;
    const fs::path root = mem::ensure_workspace_memory(mem::workspace_memory_dir());
    const Json tags = Json::array({"task_outcome", "cli", "done"});
    for (std::size_t i = 0; i < mem::SYSTEM_NOTES_MAX; ++i)
        mem::write_system_note(root, "outcome " + std::to_string(i), "text", tags, "cli");
    EXPECT_EQ(names_in(root).size(), mem::SYSTEM_NOTES_MAX);
    mem::write_system_note(root, "one more", "text", tags, "cli");
    const std::set<std::string> names = names_in(root);
    std::size_t archives = 0;
    for (const auto& n : names)
        archives += n.find("workspace_archive") != std::string::npos;
    EXPECT_GE(archives, 1u);
    EXPECT_EQ(names.size() - archives, mem::SYSTEM_NOTES_KEPT);
}
