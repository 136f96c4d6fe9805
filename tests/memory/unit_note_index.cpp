// The notes' search index answers exactly what reading every note answers, follows changes made behind its
// back, survives its own loss or damage, and spares each search the reading of every note.
#include "core/clock.hpp"
#include "memory/note_archive.hpp"
#include "memory/note_files.hpp"
#include "memory/note_index.hpp"
#include "memory/sqlite_db.hpp"
#include "memory/terms.hpp"
#include "memory/workspace_notes.hpp"
#include "support/file_reads.hpp"
#include "support/temp_runtime.hpp"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using dz::Json;
using dz::testing::read_file;
using dz::testing::TempRuntime;
using dz::testing::write_file;
namespace mem = dz::memory;
namespace fs = std::filesystem;

namespace {

// Pieces the random notes and queries are made of: term characters of every kind, separators, case
// variants, look-alikes that lower-case differently (Kelvin sign, dotted capital I), Chinese.
const std::vector<std::string> kPieces = {
    "a", "b",  "c", "ab",  "abc", "A",  "B",     "AbC", "sea", "Sea",  "the",  "_",  "-", "1",
    "2", "12", " ", " ",   "\n",  ".",  "#",     ":",   "中",  "文",   "中文", "字", "é", "É",
    "ß", "K",  "İ", "x-y", "x_y", "--", "a-b_c", "\t",  "海",  "海洋", "的",   "!?", "Ω", "ab ab"};

std::string random_text(std::mt19937& rng, int max_pieces) {
    std::uniform_int_distribution<std::size_t> piece(0, kPieces.size() - 1);
    std::uniform_int_distribution<int> count(0, max_pieces);
    std::string out;
    for (int n = count(rng); n > 0; --n)
        out += kPieces[piece(rng)];
    return out;
}

std::string one_line(std::string s) {
    for (char& c : s)
        if (c == '\n') c = ' ';
    return s;
}

// A note in one of the shapes found on disk: written by the system, without a header, without a title,
// with an unclosed header, with Windows line ends or a byte-order mark.
std::string random_note(std::mt19937& rng) {
    static const char* kTimes[] = {"2026-01-01 00:00:00", "2026-01-02 00:00:00", "2026-01-02 00:00:00", ""};
    std::uniform_int_distribution<int> shape(0, 6), time(0, 3);
    const std::string body = random_text(rng, 30);
    const std::string title = one_line(random_text(rng, 4));
    const std::string updated = kTimes[time(rng)];
    switch (shape(rng)) {
    case 0:
        return body;
    case 1:
        return "---\nupdated_at: " + updated + "\n---\n" + body;
    case 2:
        return "---\ntitle: " + title + "\n" + body; // never closed: all body
    case 3:
        return "\xEF\xBB\xBF---\r\ntitle: " + title + "\r\nupdated_at: " + updated + "\r\n---\r\n" + body;
    default:
        return "---\ntitle: " + title + "\nupdated_at: " + updated + "\ntags:\n  - " +
               one_line(random_text(rng, 2)) + "\n---\n" + body;
    }
}

// Every fourth query gives its terms twice: a repeated term counts once more.
std::string random_query(std::mt19937& rng) {
    std::string query = random_text(rng, 6);
    return rng() % 4 == 0 ? query + " " + query : query;
}

void expect_same_as_scan(const fs::path& root, std::mt19937& rng, int queries, const std::string& round) {
    std::uniform_int_distribution<int> limit(1, 12);
    for (int q = 0; q < queries; ++q) {
        const std::string query = random_query(rng);
        const int n = q % 5 == 0 ? 1000 : limit(rng);
        Json indexed = mem::search_notes(root, query, n);
        Json scanned = mem::scan_search_notes(root, mem::extract_terms(query), n);
        ASSERT_EQ(indexed, scanned) << round << " query [" << query << "] limit " << n;
    }
    ASSERT_EQ(mem::list_notes(root, 1000), [&] {
        Json out = Json::array();
        for (const auto& f : mem::note_files(root)) {
            mem::NoteFacts facts = mem::read_note_facts(f);
            if (facts.readable)
                out.push_back(mem::note_listing(f, facts.title, facts.updated_at, facts.tags, facts.content));
        }
        return out;
    }()) << round;
}

} // namespace

TEST(NoteIndex, AnswersExactlyWhatTheFileScanAnswersThroughChanges) {
    TempRuntime rt;
    const fs::path root = mem::ensure_workspace_memory(mem::workspace_memory_dir());
    std::mt19937 rng(20260101);
    std::vector<fs::path> files;
    for (int i = 0; i < 80; ++i) {
        std::string name =
            std::to_string(20260100 + i % 30) + "_" + std::to_string(i) + (i % 9 == 0 ? ".MD" : ".md");
        files.push_back(rt.write(root / name, random_note(rng)));
    }
    rt.write(root / "not_a_note.txt", "abc sea the");
    fs::create_directories(root / "folder.md");
    expect_same_as_scan(root, rng, 400, "fresh");

    // Changed behind the index's back at once, without waiting for the clock: appended, rewritten in
    // place with the same size, replaced by another file, removed, added.
    std::uniform_int_distribution<std::size_t> pick(0, files.size() - 1);
    for (int round = 0; round < 6; ++round) {
        for (int k = 0; k < 6; ++k) {
            const fs::path f = files[pick(rng)];
            if (!fs::exists(f)) continue;
            std::string text = read_file(f);
            switch (k % 5) {
            case 0:
                write_file(f, text + random_text(rng, 8));
                break;
            case 1: {
                std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
                std::string same(text.size(), 'x');
                for (std::size_t i = 0; i < same.size(); ++i)
                    same[i] = "ab sea\nthe"[(i + static_cast<std::size_t>(round)) % 10];
                io.write(same.data(), static_cast<std::streamsize>(same.size()));
                break;
            }
            case 2: {
                write_file(f.string() + ".tmp", random_note(rng));
                fs::rename(f.string() + ".tmp", f);
                break;
            }
            case 3:
                fs::remove(f);
                break;
            default:
                files.push_back(
                    rt.write(root / ("2026020" + std::to_string(round) + "_n" + std::to_string(k) + ".md"),
                             random_note(rng)));
            }
        }
        expect_same_as_scan(root, rng, 60, "round " + std::to_string(round));
    }
}

TEST(NoteIndex, KeptBesideTheNotesAsPrivateStateAndRebuiltWhenLostOrDamaged) {
    TempRuntime rt;
    const fs::path root = mem::ensure_workspace_memory(mem::workspace_memory_dir());
    mem::write_note(root, "Harbour plan", "the boats leave at dawn", Json::array({"trip"}));
    mem::write_note(root, "Groceries", "apples and pears", Json::array());
    ASSERT_EQ(mem::search_notes(root, "boats", 5).size(), 1u);

    const fs::path index = mem::note_index_path(root);
    EXPECT_EQ(index, rt.data / "workspace_memory_index.sqlite3");
    struct stat st {};
    ASSERT_EQ(::stat(index.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(mem::list_notes(root, 50).size(), 2u); // the index is no note

    struct Case {
        const char* what;
        std::function<void()> damage;
    } cases[] = {{"removed", [&] { fs::remove(index); }},
                 {"replaced by garbage",
                  [&] {
                      write_file(index.string() + ".new", std::string(5000, '\x7f'));
                      fs::rename(index.string() + ".new", index);
                  }},
                 {"replaced by an empty file", [&] {
                      write_file(index.string() + ".new", "");
                      fs::rename(index.string() + ".new", index);
                  }}};
    int n = 0;
    for (const auto& c : cases) {
        c.damage();
        mem::write_note(root, "Later " + std::to_string(++n), "pears again", Json::array());
        Json hits = mem::search_notes(root, "pears", 10);
        EXPECT_EQ(hits, mem::scan_search_notes(root, {"pears"}, 10)) << c.what;
        EXPECT_EQ(hits.size(), 1u + static_cast<std::size_t>(n)) << c.what;
        EXPECT_EQ(read_file(index).rfind("SQLite format 3", 0), 0u) << c.what;
    }

    // A process that finds the file damaged (here a child, whose connection is its own) rebuilds it too.
    write_file(index, std::string(8192, 'z'));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Json hits = mem::search_notes(root, "boats pears", 10);
        _exit(hits == mem::scan_search_notes(root, {"boats", "pears"}, 10) && hits.size() == 5 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(NoteIndex, ASearchDoesNotReadEveryNote) {
    TempRuntime rt;
    const fs::path root = mem::ensure_workspace_memory(mem::workspace_memory_dir());
    std::string filler;
    while (filler.size() < 20000)
        filler += "notes about the weather, the garden and the sea. ";
    for (int i = 0; i < 100; ++i) {
        fs::path p = mem::write_note(root, "note " + std::to_string(i),
                                     filler + " marker" + std::to_string(1000 + i), Json::array());
        // Written an hour ago: notes still changing within the clock's granularity are read again.
        fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1));
    }
    const std::size_t total = 100 * filler.size();
    ASSERT_EQ(mem::search_notes(root, "marker1042", 5).size(), 1u); // builds the index
    mem::settle_note_index(); // the index worker's reads are not the search's
    const long long before = dz::testing::bytes_read_by_this_thread();
    Json hits = mem::search_notes(root, "marker1007 garden", 5);
    const long long read = dz::testing::bytes_read_by_this_thread() - before;
    ASSERT_GE(before, 0) << "the kernel does not count this thread's reads";
    ASSERT_EQ(hits.size(), 5u);
    EXPECT_EQ(hits[0]["title"], "note 7");
    EXPECT_LT(read, static_cast<long long>(total / 10)) << "a search read " << read << " bytes of " << total;
}

TEST(NoteIndex, TheNextSearchSeesEveryChangeMadeBehindItsBack) {
    // Between full comparisons of the folder the index follows what the kernel reports changed in it. Each
    // change below comes after a search and must be seen by the next one, including changes a comparison of
    // sizes and times misses (a rewrite in place with the same size and the old modification time) and
    // changes the folder's own report misses (a note's file reached through a link from elsewhere).
    TempRuntime rt;
    auto clock = std::make_shared<dz::ManualClock>();
    dz::set_clock(clock);
    const fs::path root = mem::ensure_workspace_memory(mem::workspace_memory_dir());
    const fs::path outside = rt.root / "elsewhere";
    fs::create_directories(outside);
    auto note = [&](const std::string& name, const std::string& body) {
        return rt.write(root / name, "---\ntitle: " + name + "\n---\n" + body + "\n");
    };
    auto hits = [&](const std::string& query) { return mem::search_notes(root, query, 10).size(); };
    auto rewrite_same_size_keeping_time = [](const fs::path& f, const std::string& from,
                                             const std::string& to) {
        struct stat before {};
        ::stat(f.c_str(), &before);
        std::string text = read_file(f);
        text.replace(text.find(from), from.size(), to);
        std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
        io.write(text.data(), static_cast<std::streamsize>(text.size()));
        io.close();
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ::utimensat(AT_FDCWD, f.c_str(), times, 0);
    };
    note("a.md", "harbour");
    note("b.md", "lighthouse");
    ASSERT_EQ(hits("harbour"), 1u);

    struct Case {
        const char* what;
        std::function<void()> change;
        const char* query;
        std::size_t expected;
    } cases[] = {
        {"rewritten in place, same size and time",
         [&] { rewrite_same_size_keeping_time(root / "a.md", "harbour", "airport"); }, "airport", 1},
        {"new note", [&] { note("c.md", "airport again"); }, "airport", 2},
        {"note removed", [&] { fs::remove(root / "c.md"); }, "airport", 1},
        {"replaced by rename",
         [&] {
             write_file(rt.root / "b.new", "---\ntitle: b\n---\nairport tower\n");
             fs::rename(rt.root / "b.new", root / "b.md");
         },
         "airport", 2},
        {"folder replaced",
         [&] {
             fs::rename(root, rt.root / "old_notes");
             fs::create_directories(root);
             note("d.md", "airport only here");
         },
         "airport", 1},
        {"symbolic link's file changed where it lies",
         [&] {
             write_file(outside / "linked.md", "---\ntitle: linked\n---\nquay\n");
             fs::create_symlink(outside / "linked.md", root / "linked.md");
             ASSERT_EQ(hits("quay"), 1u);
             write_file(outside / "linked.md", "---\ntitle: linked\n---\nairport quay\n");
         },
         "airport", 2},
        {"written and indexed by another process",
         [&] {
             pid_t pid = fork();
             ASSERT_GE(pid, 0);
             if (pid == 0) {
                 note("f.md", "airport gate");
                 _exit(hits("gate") == 1 ? 0 : 1);
             }
             int status = 0;
             waitpid(pid, &status, 0);
             ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
         },
         "airport", 3},
    };
    for (const auto& c : cases) {
        ASSERT_GE(hits("zzz"), 0u); // a search before the change: the index is in line
        c.change();
        EXPECT_EQ(hits(c.query), c.expected) << c.what;
        EXPECT_EQ(mem::search_notes(root, c.query, 10), mem::scan_search_notes(root, {c.query}, 10))
            << c.what;
    }

    // Written through a hard link in another folder: the watch of this one hears nothing, the full
    // comparison that follows within its interval sees the new size.
    fs::remove(root / "linked.md");
    fs::remove(root / "f.md");
    const fs::path hard = note("e.md", "pier");
    fs::create_hard_link(hard, outside / "e_link.md");
    ASSERT_EQ(hits("pier"), 1u);
    {
        std::ofstream out(outside / "e_link.md", std::ios::app);
        out << "airport pier\n";
    }
    hits("pier");
    clock->advance(61);
    EXPECT_EQ(hits("airport"), 2u) << "written through a hard link";
    dz::set_clock(nullptr);
}

TEST(NoteIndex, FoldersShareOneChangeReportOfTheProcess) {
    // A user holds few inotify instances (128 by default): the watches of every notes folder share one.
    TempRuntime rt;
    auto inotify_instances = [] {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (fs::read_symlink(e.path(), ec).string() == "anon_inode:inotify") ++n;
        }
        return n;
    };
    for (int i = 0; i < 20; ++i) {
        const fs::path root = mem::ensure_workspace_memory(rt.root / ("notes" + std::to_string(i)));
        rt.write(root / "a.md", "---\ntitle: a\n---\nharbour " + std::to_string(i) + "\n");
        ASSERT_EQ(mem::search_notes(root, "harbour", 5).size(), 1u);
        rt.write(root / "b.md", "---\ntitle: b\n---\nharbour again\n");
        ASSERT_EQ(mem::search_notes(root, "harbour", 5).size(), 2u) << i;
    }
    EXPECT_LE(inotify_instances(), 1u);
}

namespace {

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

} // namespace

TEST(NoteIndex, AnIndexReplacedByAnotherWriterLeavesNoDescriptorsBehind) {
    // A restored backup puts another index file in place. The connection to the old file is let go without
    // removing anything by name (the journal files beside the new file are the new file's), and without
    // keeping its descriptors: replaced again and again, the process holds no more than before.
    TempRuntime rt;
    const fs::path root = mem::ensure_workspace_memory(mem::workspace_memory_dir());
    rt.write(root / "tide.md", "---\ntitle: tide\n---\nthe north sea tide\n");
    ASSERT_EQ(mem::search_notes(root, "tide", 10).size(), 1u);
    const fs::path index = mem::note_index_path(root);
    const std::size_t before = open_descriptors();
    for (int round = 0; round < 20; ++round) {
        const fs::path copy = index.string() + ".copy";
        fs::copy_file(index, copy, fs::copy_options::overwrite_existing);
        fs::rename(copy, index); // a new file under the same name
        ASSERT_EQ(mem::search_notes(root, "tide", 10).size(), 1u) << "round " << round;
    }
    EXPECT_LE(open_descriptors(), before + 3); // at most the connection to the current file
}

namespace {

// What the index file itself holds, read through a connection of its own: the notes it knows and, per
// term, how many of them its text table matches.
struct IndexHolds {
    std::int64_t notes = 0;
    std::map<std::string, std::int64_t> matches;
};

IndexHolds index_holds(const fs::path& root, const std::vector<std::string>& terms) {
    mem::SqliteDb db(mem::note_index_path(root).string(), false);
    IndexHolds out;
    out.notes = db.scalar("SELECT count(*) FROM notes");
    for (const auto& term : terms) {
        mem::SqliteStmt q(db.handle(), "SELECT count(*) FROM note_text WHERE note_text MATCH ?");
        q.bind(1, "\"" + term + "\"");
        out.matches[term] = q.step() ? q.int64(0) : -1;
    }
    return out;
}

} // namespace

TEST(NoteIndex, WrittenAppendedAndFoldedNotesEnterTheIndexWithoutASearch) {
    // The request that writes a note does not wait for the index: the process's index worker takes the note
    // in right after the write. Here nothing searches after the index was made, and the index file still
    // follows every write, append and fold.
    TempRuntime rt;
    const fs::path root = mem::ensure_workspace_memory(mem::workspace_memory_dir());
    mem::write_note(root, "first", "harbour", Json::array());
    ASSERT_EQ(mem::search_notes(root, "harbour", 5).size(), 1u); // makes the index
    mem::settle_note_index();
    ASSERT_EQ(index_holds(root, {}).notes, 1);

    const Json outcome = Json::array({"task_outcome", "cli", "done"});
    struct Step {
        const char* what;
        std::function<void()> change;
        std::int64_t notes;
        std::map<std::string, std::int64_t> matches;
    } steps[] = {
        {"written",
         [&] {
             mem::write_note(root, "second", "lighthouse keeper", Json::array());
             mem::write_note(root, "third", "lighthouse lamp", Json::array());
         },
         3,
         {{"lighthouse", 2}, {"quay", 0}}},
        {"appended",
         [&] { mem::append_note(mem::note_files(root).back(), "the quay at night"); },
         3,
         {{"lighthouse", 2}, {"quay", 1}}},
        {"system notes written",
         [&] {
             for (int i = 0; i < 4; ++i)
                 mem::write_system_note(root, "outcome " + std::to_string(i), "pier " + std::to_string(i),
                                        outcome, "cli");
         },
         7,
         {{"pier", 4}, {"harbour", 1}}},
        {"system notes folded",
         [&] { ASSERT_EQ(mem::compact_system_notes(root, 2, 1), 3u); },
         4,
         {{"pier", 1}, {"harbour", 1}, {"quay", 1}}},
    };
    for (const auto& s : steps) {
        s.change();
        mem::settle_note_index();
        std::vector<std::string> terms;
        for (const auto& [term, n] : s.matches)
            terms.push_back(term);
        const IndexHolds holds = index_holds(root, terms);
        EXPECT_EQ(holds.notes, s.notes) << s.what;
        EXPECT_EQ(holds.matches, s.matches) << s.what;
    }
    for (const char* term : {"pier", "lighthouse", "quay", "harbour"})
        EXPECT_EQ(mem::search_notes(root, term, 10), mem::scan_search_notes(root, {term}, 10)) << term;
}

TEST(NoteIndex, ASearchRightAfterAWriteFindsTheNoteWhileTheWorkerIsAtIt) {
    // Writers on two threads and a search after each write: whatever the worker has done by then, the search
    // finds the note just written, with what it says; at the end the index answers as reading every note.
    TempRuntime rt;
    const fs::path root = mem::ensure_workspace_memory(mem::workspace_memory_dir());
    mem::write_note(root, "start", "tide table", Json::array());
    ASSERT_EQ(mem::search_notes(root, "tide", 5).size(), 1u);
    std::atomic<int> missed{0};
    auto writer = [&](const std::string& who) {
        for (int i = 0; i < 40; ++i) {
            const std::string marker = who + "marker" + std::to_string(1000 + i);
            const fs::path p =
                mem::write_note(root, who + " " + std::to_string(i), "tide " + marker, Json::array());
            if (mem::search_notes(root, marker, 5) != mem::scan_search_notes(root, {marker}, 5) ||
                mem::search_notes(root, marker, 5).size() != 1)
                ++missed;
            if (i % 10 == 0) {
                mem::append_note(p, "moved to the " + marker + "quay");
                if (mem::search_notes(root, marker + "quay", 5).size() != 1) ++missed;
            }
        }
    };
    std::thread other(writer, "b");
    writer("a");
    other.join();
    EXPECT_EQ(missed.load(), 0);
    EXPECT_EQ(mem::search_notes(root, "tide", 500), mem::scan_search_notes(root, {"tide"}, 500));
    EXPECT_EQ(mem::search_notes(root, "tide", 500).size(), 81u);
}

TEST(NoteIndex, AProcessKilledRightAfterItsWritesLeavesAnIndexTheNextOneBringsInLine) {
    // The kill comes right after the writes, while the worker may be writing the index or may not have
    // started: a transaction in progress is rolled back, and the next process, comparing the folder with
    // the index, takes in every note the killed one wrote.
    TempRuntime rt;
    const fs::path root = mem::ensure_workspace_memory(mem::workspace_memory_dir());
    mem::write_note(root, "start", "buoy", Json::array());
    ASSERT_EQ(mem::search_notes(root, "buoy", 5).size(), 1u);
    mem::settle_note_index();
    std::string filler;
    while (filler.size() < 4000)
        filler += "buoy chain anchor rope ";
    for (int round = 0; round < 6; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < 10 + round * 7; ++i)
                mem::write_note(root, "r" + std::to_string(round) + " " + std::to_string(i), filler,
                                Json::array());
            ::kill(::getpid(), SIGKILL);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << round;
        // A fresh process: its own connection compares the whole folder.
        pid_t reader = fork();
        ASSERT_GE(reader, 0);
        if (reader == 0) {
            Json hits = mem::search_notes(root, "buoy anchor", 1000);
            _exit(hits == mem::scan_search_notes(root, {"buoy", "anchor"}, 1000) ? 0 : 1);
        }
        waitpid(reader, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << round;
    }
    EXPECT_EQ(mem::search_notes(root, "buoy", 1000), mem::scan_search_notes(root, {"buoy"}, 1000));
}

TEST(NoteIndex, AChildForkedRightAfterAWriteSearchesWithoutWaitingForAWorkerItDoesNotHave) {
    // The fork may come while the parent's worker holds the index: the child must find no lock held, and no
    // condition waited on by a thread that is not there, and index the notes itself.
    TempRuntime rt;
    const fs::path root = mem::ensure_workspace_memory(mem::workspace_memory_dir());
    mem::write_note(root, "start", "kelp", Json::array());
    ASSERT_EQ(mem::search_notes(root, "kelp", 5).size(), 1u);
    for (int i = 0; i < 30; ++i) {
        mem::write_note(root, "n" + std::to_string(i), "kelp forest " + std::to_string(i), Json::array());
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            mem::write_note(root, "child " + std::to_string(i), "kelp in the child", Json::array());
            const bool same =
                mem::search_notes(root, "kelp", 1000) == mem::scan_search_notes(root, {"kelp"}, 1000);
            mem::settle_note_index();
            _exit(same ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << i;
    }
    EXPECT_EQ(mem::search_notes(root, "kelp", 1000).size(), 61u);
}

TEST(NoteIndex, TheNoteCountKeptFromTheWatchIsWhatAListingCounts) {
    // The count follows every entry created, renamed or removed behind its back, counted and searched in
    // either order: what a count takes from the change report still reaches the index, and what a search
    // takes still reaches the count.
    TempRuntime rt;
    fs::path root = mem::ensure_workspace_memory(rt.root / "notes");
    auto listed = [&] {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(root))
            n += mem::is_note_file_name(e.path().filename().string());
        return n;
    };
    const std::string note = "---\ntitle: t\n---\nharbour\n";
    const struct {
        const char* what;
        std::function<void()> change;
    } steps[] = {
        {"nothing yet", [] {}},
        {"a note", [&] { rt.write(root / "a.md", note); }},
        {"an upper-case name", [&] { rt.write(root / "B.MD", note); }},
        {"no note's name", [&] { rt.write(root / "c.txt", note); }},
        {"renamed to a note's name", [&] { fs::rename(root / "c.txt", root / "c.md"); }},
        {"renamed away from one", [&] { fs::rename(root / "a.md", root / "a.txt"); }},
        {"removed", [&] { fs::remove(root / "B.MD"); }},
        {"a folder", [&] { fs::create_directories(root / "d.md"); }},
        {"a dangling link", [&] { fs::create_symlink(root / "missing", root / "e.md"); }},
        {"a hard link", [&] { fs::create_hard_link(root / "a.txt", root / "f.md"); }},
        {"renamed over another", [&] { fs::rename(root / "c.md", root / "f.md"); }},
        {"many",
         [&] {
             for (int i = 0; i < 60; ++i)
                 rt.write(root / ("m" + std::to_string(i) + ".md"), note);
         }},
        {"many gone",
         [&] {
             for (int i = 0; i < 60; i += 2)
                 fs::remove(root / ("m" + std::to_string(i) + ".md"));
         }},
        {"the folder replaced",
         [&] {
             fs::rename(root, rt.root / "old_notes");
             mem::ensure_workspace_memory(root);
             rt.write(root / "g.md", note);
         }},
        {"after the replacement", [&] { rt.write(root / "h.md", note); }},
    };
    int round = 0;
    for (const auto& step : steps) {
        step.change();
        for (int order = 0; order < 2; ++order) {
            if ((order + round) % 2 == 0) {
                ASSERT_EQ(mem::count_notes(root, 100000), listed()) << step.what;
                ASSERT_EQ(mem::count_notes(root, 3), std::min<std::size_t>(listed(), 3)) << step.what;
            } else {
                ASSERT_EQ(mem::search_notes(root, "harbour", 1000),
                          mem::scan_search_notes(root, {"harbour"}, 1000))
                    << step.what;
            }
        }
        ++round;
    }
}

TEST(NoteIndex, AnIndexOfAnEarlierSchemaIsRebuiltFromTheNotes) {
    // Earlier schemas held the notes' whole text, without the index of the system's notes or the table of
    // removed notes' text: a file of one is rebuilt, never read as this one (here in a child, whose
    // connection opens the file anew).
    TempRuntime rt;
    const fs::path root = mem::ensure_workspace_memory(mem::workspace_memory_dir());
    mem::write_note(root, "Harbour plan", "boats at dawn, boats at dusk", Json::array(), "manual");
    mem::write_note(root, "Outcome", "boats done", Json::array({"task_outcome"}), "cli");
    ASSERT_EQ(mem::search_notes(root, "boats", 5).size(), 2u);
    mem::settle_note_index();
    const fs::path index = mem::note_index_path(root);
    {
        mem::SqliteDb db(index.string(), false);
        sqlite3_busy_timeout(db.handle(), 5000);
        db.exec("DROP INDEX notes_system; DROP TABLE orphans; DELETE FROM notes WHERE title = 'Outcome'; "
                "PRAGMA user_version = 1;");
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const bool same =
            mem::search_notes(root, "boats dawn", 5) == mem::scan_search_notes(root, {"boats", "dawn"}, 5);
        const auto system = mem::indexed_system_notes(root);
        mem::SqliteDb db(index.string(), false);
        const bool current =
            db.scalar("PRAGMA user_version") == 4 &&
            db.scalar("SELECT count(*) FROM sqlite_master WHERE name IN ('notes_system', 'orphans')") == 2;
        _exit((same ? 0 : 1) | (system && system->size() == 1 ? 0 : 2) | (current ? 0 : 4));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: search, 2: system notes, 4: not of the current schema";
}

TEST(NoteIndex, TheTextOfRemovedNotesLeavesTheIndexAFewAtATimeAndIsNeverTakenForANewNote) {
    // Many notes removed at once (as a fold removes them) leave their text behind for the writes that follow
    // to take out, eight a write, the oldest first; meanwhile every search answers as the file scan does, and
    // a new note never gets the id, and with it the left text, of a removed one (the one note kept lies
    // between removed ones whose text is still there).
    TempRuntime rt;
    const fs::path root = mem::ensure_workspace_memory(mem::workspace_memory_dir());
    std::vector<fs::path> notes;
    for (int i = 0; i < 30; ++i)
        notes.push_back(mem::write_note(root, "lantern " + std::to_string(i),
                                        "lantern marker" + std::to_string(i), Json::array()));
    ASSERT_EQ(mem::search_notes(root, "lantern", 100).size(), 30u);
    for (int i = 0; i < 30; ++i)
        if (i != 19) fs::remove(notes[i]);
    const fs::path index = mem::note_index_path(root);
    auto counts = [&] {
        mem::settle_note_index();
        mem::SqliteDb db(index.string(), false);
        sqlite3_busy_timeout(db.handle(), 5000);
        return std::array<std::int64_t, 3>{db.scalar("SELECT count(*) FROM notes"),
                                           db.scalar("SELECT count(*) FROM note_text"),
                                           db.scalar("SELECT count(*) FROM orphans")};
    };
    auto expect_exact = [&](const std::string& when) {
        for (const char* query : {"lantern", "marker29", "marker19 marker20", "beacon", "la"})
            EXPECT_EQ(mem::search_notes(root, query, 100),
                      mem::scan_search_notes(root, mem::extract_terms(query), 100))
                << when << " [" << query << "]";
    };
    expect_exact("after the removal");
    std::array<std::int64_t, 3> c = counts();
    EXPECT_EQ(c[0], 1);
    EXPECT_EQ(c[2], 29 - 8) << "eight taken out by the write that removed them";
    EXPECT_EQ(c[1], c[0] + c[2]);
    for (int round = 1; round <= 3; ++round) {
        mem::write_note(root, "beacon " + std::to_string(round), "beacon", Json::array());
        expect_exact("after write " + std::to_string(round));
        c = counts();
        EXPECT_EQ(c[0], 1 + round) << "the new note is in the index";
        EXPECT_EQ(c[2], std::max(0, 29 - 8 * (round + 1))) << round;
        EXPECT_EQ(c[1], c[0] + c[2]) << round;
    }
}

TEST(NoteIndex, NoTermMatchesAcrossTheRunsOfTermCharactersOfANote) {
    // The index holds each note's runs of term characters: a term never matches across the characters that
    // separate two runs, and runs repeated or of one character change nothing.
    TempRuntime rt;
    const fs::path root = mem::ensure_workspace_memory(mem::workspace_memory_dir());
    rt.write(root / "a.md", "---\ntitle: abc def\n---\nabc def. abc,def a b\n中文，海洋\n");
    rt.write(root / "b.md", "---\ntitle: x\n---\nab cd-ef ab_cd\n");
    const char* queries[] = {"cd", "cde",  "cxd",      "c-d",  "c_d",     "cdef",        "abcdef", "ab",
                             "ba", "文海", "中文海洋", "海洋", "abc def", "cd-ef ab_cd", "b_c",    "d-e"};
    for (const char* query : queries)
        EXPECT_EQ(mem::search_notes(root, query, 10),
                  mem::scan_search_notes(root, mem::extract_terms(query), 10))
            << query;
}
