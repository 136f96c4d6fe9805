#include "core/file_identity.hpp"
#include "core/file_replace.hpp"
#include "core/file_watch.hpp"
#include "core/json_store.hpp"
#include "core/log.hpp"
#include "support/file_reads.hpp"
#include "support/killed_writer.hpp"
#include "support/temp_runtime.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using dz::Json;
using dz::testing::read_file;
using dz::testing::TempRuntime;
using dz::testing::write_file;

namespace {
bool log_contains(const std::string& fragment) {
    for (const auto& rec : dz::get_web_logs(1200))
        if (rec["text"].get<std::string>().find(fragment) != std::string::npos) return true;
    return false;
}
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
}
} // namespace

TEST(JsonStore, LenientLoading) {
    TempRuntime rt;
    struct Case {
        const char* name;
        std::string content; // empty name: file missing
        Json expected;
    } cases[] = {
        {"bom_blank.json", "\xEF\xBB\xBF  \n ", Json::object()},
        {"blank.json", "", Json::object()},
        {"bom_object.json", "\xEF\xBB\xBF{\"a\": 1}", Json{{"a", 1}}},
        {"list.json", "[1, 2]", Json::array({1, 2})},
    };
    for (const auto& c : cases) {
        write_file(rt.data / c.name, c.content);
        EXPECT_EQ(dz::load_json(rt.data / c.name), c.expected) << c.name;
    }
    EXPECT_EQ(dz::load_json(rt.data / "missing.json"), Json::object());
}

TEST(JsonStore, SaveKeepsPreviousVersionAsBackup) {
    TempRuntime rt;
    auto file = rt.data / "x.json";
    ASSERT_TRUE(dz::save_json(file, Json{{"v", 1}, {"名", "值"}}));
    ASSERT_TRUE(dz::save_json(file, Json{{"v", 2}}));
    EXPECT_EQ(Json::parse(read_file(file)), (Json{{"v", 2}}));
    EXPECT_EQ(Json::parse(read_file(file.string() + ".bak")), (Json{{"v", 1}, {"名", "值"}}));
    // Non-ASCII written as itself, indented by 2, keys in insertion order.
    ASSERT_TRUE(dz::save_json(file, Json{{"z", 1}, {"名", "值"}}));
    EXPECT_EQ(read_file(file), "{\n  \"z\": 1,\n  \"名\": \"值\"\n}");
    // No temporary files left behind.
    for (const auto& e : std::filesystem::directory_iterator(rt.data))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(JsonStore, DamagedFileRestoredFromBackup) {
    TempRuntime rt;
    auto file = rt.data / "x.json";
    dz::save_json(file, Json{{"v", 1}});
    dz::save_json(file, Json{{"v", 2}});
    write_file(file, "{\"v\": 2, torn");
    EXPECT_EQ(dz::load_json(file), (Json{{"v", 1}}));
    EXPECT_EQ(Json::parse(read_file(file)), (Json{{"v", 1}}));
    // The good backup is still there and the damaged bytes are kept.
    EXPECT_EQ(Json::parse(read_file(file.string() + ".bak")), (Json{{"v", 1}}));
    EXPECT_EQ(read_file(file.string() + ".corrupt"), "{\"v\": 2, torn");
    EXPECT_TRUE(log_contains("[JSON_IO][restore_backup] " + file.string() + " <- " + file.string() + ".bak"));
}

TEST(JsonStore, DamagedFileWithoutReadableBackupIsKeptAsCorrupt) {
    TempRuntime rt;
    auto file = rt.data / "y.json";
    write_file(file, "not json at all");
    write_file(file.string() + ".bak", "{also broken");
    auto res = dz::load_json_checked(file);
    EXPECT_EQ(res.status, dz::LoadStatus::damaged);
    EXPECT_EQ(res.value, Json::object());
    EXPECT_EQ(read_file(file.string() + ".corrupt"), "not json at all");
    EXPECT_TRUE(log_contains("[JSON_IO][backup_restore_failed]"));
    // A default written afterwards does not lose the damaged bytes.
    dz::save_json(file, Json{{"fresh", true}});
    EXPECT_EQ(read_file(file.string() + ".corrupt"), "not json at all");
}

TEST(JsonStore, DirectoryInPlaceOfFileIsAnIoErrorNotDamage) {
    TempRuntime rt;
    auto file = rt.data / "dir.json";
    std::filesystem::create_directories(file);
    auto res = dz::load_json_checked(file);
    EXPECT_EQ(res.status, dz::LoadStatus::io_error);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".corrupt"));
}

TEST(JsonStore, SecretFilesAreOwnerOnly) {
    TempRuntime rt;
    auto file = rt.data / "secret.json";
    dz::save_json(file, Json{{"key", "a"}}, {.secret = true});
    dz::save_json(file, Json{{"key", "b"}}, {.secret = true});
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.string() + ".bak"), 0600u);
    dz::register_secret_file_name("named_secret.json");
    dz::save_json(rt.data / "named_secret.json", Json::object());
    EXPECT_EQ(mode_of(rt.data / "named_secret.json"), 0600u);
    // A file that is already owner-only stays so, whoever saves it.
    dz::save_json(file, Json{{"key", "c"}});
    EXPECT_EQ(mode_of(file), 0600u);
}

TEST(JsonStore, UnwritableTargetLogsAndKeepsOldFile) {
    TempRuntime rt;
    auto dir = rt.data / "blocked";
    std::filesystem::create_directories(dir / "target.json"); // a folder where the file should be
    EXPECT_FALSE(dz::save_json(dir / "target.json", Json{{"a", 1}}));
    EXPECT_TRUE(log_contains("[JSON_IO][save_error] " + (dir / "target.json").string()));
}

TEST(JsonStore, FileLockSerialisesThreadsAndProcesses) {
    TempRuntime rt;
    auto file = rt.data / "counter.json";
    dz::save_json(file, Json{{"n", 0}});
    auto bump = [&](int times) {
        for (int i = 0; i < times; ++i)
            dz::update_json(file, [](Json& v) { v["n"] = v.value("n", 0) + 1; });
    };
    std::vector<pid_t> children;
    for (int p = 0; p < 3; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            bump(40);
            _exit(0);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(bump, 40);
    for (auto& t : threads)
        t.join();
    for (pid_t pid : children)
        waitpid(pid, nullptr, 0);
    EXPECT_EQ(dz::load_json(file)["n"], 3 * 40 + 4 * 40);
}

TEST(JsonStore, BackupThatIsNotOurOwnFileIsNeverWrittenThrough) {
    TempRuntime rt;
    const auto outside = rt.root / "outside.txt";
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& bak)> make;
    } cases[] = {
        {"symlink", [&](const auto& bak) { std::filesystem::create_symlink(outside, bak); }},
        {"hard link", [&](const auto& bak) { std::filesystem::create_hard_link(outside, bak); }},
        {"fifo", [&](const auto& bak) { ASSERT_EQ(mkfifo(bak.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        write_file(outside, "keep me");
        const auto file = rt.data / (std::string("odd_backup_") + std::to_string(&c - cases) + ".json");
        ASSERT_TRUE(dz::save_json(file, Json{{"v", 1}}));
        std::filesystem::remove(file.string() + ".bak");
        c.make(file.string() + ".bak");
        ASSERT_TRUE(dz::save_json(file, Json{{"v", 2}})) << c.name;
        ASSERT_TRUE(dz::save_json(file, Json{{"v", 3}})) << c.name;
        EXPECT_EQ(read_file(outside), "keep me") << c.name;
        EXPECT_EQ(dz::load_json(file), (Json{{"v", 3}})) << c.name;
        EXPECT_EQ(Json::parse(read_file(file.string() + ".bak")), (Json{{"v", 2}})) << c.name;
        std::filesystem::remove(outside);
    }
}

TEST(JsonStore, VersionsOfEqualSizeWrittenByAnotherProcessAreSeen) {
    // Saves reuse the backup's inode, so a later version can sit on the very inode, with the very size, of
    // a version this process has cached; its document must not be taken for the older one.
    TempRuntime rt;
    const auto file = rt.data / "same_size.json";
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(dz::save_json(file, Json{{"v", "a0"}}));
        ASSERT_TRUE(dz::save_json(file, Json{{"v", "a1"}}));
        ASSERT_EQ(dz::load_json(file), (Json{{"v", "a1"}})); // cached
        pid_t pid = fork();
        if (pid == 0) {
            bool ok = dz::save_json(file, Json{{"v", "b2"}}) && dz::save_json(file, Json{{"v", "b3"}});
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(dz::load_json(file), (Json{{"v", "b3"}})) << "round " << round;
        ASSERT_EQ(Json::parse(read_file(file.string() + ".bak")), (Json{{"v", "b2"}})) << "round " << round;
    }
}

TEST(JsonStore, SavesFromSeveralProcessesWithoutTheLockNeverShowAPartialFile) {
    TempRuntime rt;
    const auto file = rt.data / "shared.json";
    ASSERT_TRUE(dz::save_json(file, Json{{"writer", -1}}));
    std::vector<pid_t> children;
    for (int w = 0; w < 3; ++w) {
        pid_t pid = fork();
        if (pid == 0) {
            bool ok = true;
            for (int n = 0; n < 60; ++n) // sizes vary, so a torn write would not parse
                ok = dz::save_json(file, Json{{"writer", w},
                                              {"n", n},
                                              {"pad", std::string(20000 + (n * 7919) % 40000, 'x')}}) &&
                     ok;
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    // Read for as long as the writers run: every load gives one complete version, never a damaged file
    // (whose handling would restore an older version over a newer one).
    int torn = 0;
    std::size_t running = children.size();
    while (running > 0) {
        dz::LoadResult r = dz::load_json_checked(file);
        if (r.status != dz::LoadStatus::ok || !r.value.contains("writer")) ++torn;
        for (auto& pid : children) {
            int status = 0;
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                EXPECT_EQ(status, 0);
                pid = -1;
                --running;
            }
        }
    }
    EXPECT_EQ(torn, 0);
    EXPECT_TRUE(dz::load_json(file).contains("writer"));
    EXPECT_TRUE(Json::parse(read_file(file.string() + ".bak")).contains("writer"));
    for (const auto& e : std::filesystem::directory_iterator(rt.data))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

// Saves write anew only the list elements that changed; the file must still be exactly the document's
// text after every kind of change, including changes that compare equal as JSON but are written
// differently.
TEST(JsonStore, EverySaveWritesTheWholeDocumentsText) {
    TempRuntime rt;
    auto file = rt.data / "lists.json";
    auto ev = [](int n, Json extra = Json()) {
        Json e{{"time", "2026-01-01 10:00:00"}, {"role", "user"}, {"text", "事件 " + std::to_string(n)}};
        if (!extra.is_null()) e["extra"] = extra;
        return e;
    };
    Json events = Json::array();
    for (int i = 0; i < 12; ++i)
        events.push_back(ev(i));
    struct Step {
        const char* name;
        std::function<void(Json&)> change;
    } steps[] = {
        {"first save", [](Json&) {}},
        {"unchanged", [](Json&) {}},
        {"append", [&](Json& d) { d["events"].push_back(ev(12)); }},
        {"drop oldest and append",
         [&](Json& d) {
             d["events"].erase(d["events"].begin());
             d["events"].push_back(ev(13));
         }},
        {"replace one in the middle", [&](Json& d) { d["events"][5] = ev(99); }},
        {"change deep inside one", [](Json& d) { d["events"][2]["text"] = "changed"; }},
        {"integer becomes float", [&](Json& d) { d["events"][3]["extra"] = 1; }},
        {"", [&](Json& d) { d["events"][3]["extra"] = 1.0; }},
        {"zero becomes negative zero", [&](Json& d) { d["events"][4]["extra"] = 0.0; }},
        {"", [&](Json& d) { d["events"][4]["extra"] = -0.0; }},
        {"keys reordered",
         [](Json& d) {
             Json e = d["events"][6];
             d["events"][6] = Json{{"text", e["text"]}, {"role", e["role"]}, {"time", e["time"]}};
         }},
        {"insert at front", [&](Json& d) { d["events"].insert(d["events"].begin(), ev(-1)); }},
        {"same elements under another key",
         [](Json& d) {
             d["copy"] = d["events"];
             d.erase("events");
         }},
        {"two lists", [](Json& d) { d["events"] = d["copy"]; }},
        {"list becomes text", [](Json& d) { d["copy"] = "none"; }},
        {"empty list", [](Json& d) { d["events"] = Json::array(); }},
        {"document becomes a list",
         [&](Json& d) {
             d = Json::array({ev(1), ev(2)});
         }},
        {"back to an object",
         [&](Json& d) {
             d = Json{{"events", Json::array({ev(1), ev(2)})}};
         }},
        {"invalid UTF-8 is replaced", [](Json& d) { d["events"].push_back(std::string("bad \xFF byte")); }},
    };
    Json doc{{"name", "lists"}, {"events", events}};
    for (const auto& step : steps) {
        step.change(doc);
        ASSERT_TRUE(dz::save_json(file, doc)) << step.name;
        EXPECT_EQ(read_file(file), dz::pretty_json(doc)) << step.name;
        EXPECT_EQ(dz::load_json(file), Json::parse(dz::pretty_json(doc))) << step.name;
    }
}

// A list change writes what a whole save of the same document would, however its lists and other members
// were changed, and a document a reader still holds is never changed by it.
TEST(JsonStore, AListChangeWritesTheWholeDocumentsTextAndLeavesReadersDocumentsAlone) {
    TempRuntime rt;
    auto file = rt.data / "events.json";
    auto ev = [](int n) { return Json{{"role", "user"}, {"text", "事件 " + std::to_string(n)}}; };
    struct Step {
        const char* name;
        std::function<void(dz::JsonListChange&)> change;
        std::function<void(Json&)> same; // the same change made to a plain document
    } steps[] = {
        {"append to a missing list", [&](auto& c) { c.append("events", ev(0)); },
         [&](Json& d) { d["events"].push_back(ev(0)); }},
        {"append several, keep the last three",
         [&](auto& c) {
             for (int i = 1; i < 6; ++i)
                 c.append("events", ev(i));
             c.keep_last("events", 3);
         },
         [&](Json& d) {
             for (int i = 1; i < 6; ++i)
                 d["events"].push_back(ev(i));
             d["events"].erase(d["events"].begin(), d["events"].end() - 3);
         }},
        {"another member changed", [](auto& c) { c.member("meta")["count"] = 3; },
         [](Json& d) { d["meta"]["count"] = 3; }},
        {"an element changed through member", [](auto& c) { c.member("events")[1]["text"] = "changed"; },
         [](Json& d) { d["events"][1]["text"] = "changed"; }},
        {"append after it, drop one",
         [&](auto& c) {
             c.append("events", ev(6));
             c.keep_last("events", 3);
         },
         [&](Json& d) {
             d["events"].push_back(ev(6));
             d["events"].erase(d["events"].begin());
         }},
        {"a list made a text", [](auto& c) { c.member("events") = "none"; },
         [](Json& d) { d["events"] = "none"; }},
        {"a text made a list again", [&](auto& c) { c.append("events", ev(7)); },
         [&](Json& d) { d["events"] = Json::array({ev(7)}); }},
    };
    Json expected = Json::object();
    bool held = false;
    for (const auto& step : steps) {
        // Every other step, a reader holds the document: the change copies it then, else takes it over.
        held = !held;
        std::shared_ptr<const Json> reader = dz::load_json_shared(file).value;
        const Json before = *reader;
        if (!held) reader.reset();
        {
            dz::FileLock lock(file);
            dz::JsonListChange change(file);
            step.change(change);
            ASSERT_TRUE(change.save()) << step.name;
        }
        step.same(expected);
        EXPECT_EQ(read_file(file), dz::pretty_json(expected)) << step.name;
        EXPECT_EQ(dz::load_json(file), expected) << step.name;
        if (reader) {
            EXPECT_EQ(*reader, before) << step.name;
        }
    }
}

TEST(JsonStore, SameTextMeansSameKindsThroughout) {
    struct Case {
        Json a, b;
        bool same;
    } cases[] = {
        {Json{{"a", 1}, {"b", Json::array({1, "x"})}}, Json{{"a", 1}, {"b", Json::array({1, "x"})}}, true},
        {Json{{"n", 1}}, Json{{"n", 1.0}}, false},
        {Json{{"n", 0.0}}, Json{{"n", -0.0}}, false},
        {Json{{"n", 1}}, Json{{"n", 1u}}, true}, // both written as 1
        {Json{{"a", 1}, {"b", 2}}, Json{{"b", 2}, {"a", 1}}, false},
        {Json::array({1, 2}), Json::array({1, 2, 3}), false},
        {Json(nullptr), Json::object(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dz::same_json_text(c.a, c.b), c.same) << c.a.dump() << " / " << c.b.dump();
        if (c.same) {
            EXPECT_EQ(dz::pretty_json(c.a), dz::pretty_json(c.b));
        }
    }
}

// The .bak is the version before the last change, as its own file: later saves never alter it, and a
// save that changes nothing keeps it.
TEST(JsonStore, BackupIsTheVersionBeforeTheLastChange) {
    TempRuntime rt;
    auto file = rt.data / "b.json";
    auto bak = rt.data / "b.json.bak";
    struct stat st {};
    for (int v = 1; v <= 4; ++v) {
        ASSERT_TRUE(dz::save_json(file, Json{{"v", v}}));
        if (v > 1) {
            EXPECT_EQ(Json::parse(read_file(bak)), (Json{{"v", v - 1}})) << v;
        }
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u) << "the file shares no inode with its backup";
    }
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    const ino_t ino = st.st_ino;
    ASSERT_TRUE(dz::save_json(file, Json{{"v", 4}}));
    EXPECT_EQ(Json::parse(read_file(bak)), (Json{{"v", 3}}));
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, ino);
    // A secret file that was readable by others gets an owner-only backup too.
    auto secret = rt.data / "wide.json";
    write_file(secret, "{\"key\": \"a\"}");
    chmod(secret.c_str(), 0644);
    ASSERT_TRUE(dz::save_json(secret, Json{{"key", "b"}}, {.secret = true}));
    EXPECT_EQ(mode_of(secret.string() + ".bak"), 0600u);
    EXPECT_EQ(mode_of(secret), 0600u);
    EXPECT_EQ(Json::parse(read_file(secret.string() + ".bak")), (Json{{"key", "a"}}));
    // A file reached through a symbolic link gets a backup of its own.
    auto target = rt.data / "target.json";
    auto via = rt.data / "via.json";
    write_file(target, "{\"v\": 1}");
    std::filesystem::create_symlink(target, via);
    ASSERT_TRUE(dz::save_json(via, Json{{"v", 2}}));
    EXPECT_FALSE(std::filesystem::is_symlink(via.string() + ".bak"));
    EXPECT_EQ(Json::parse(read_file(via.string() + ".bak")), (Json{{"v", 1}}));
    EXPECT_EQ(Json::parse(read_file(via)), (Json{{"v", 2}}));
}

// A save writes into the inode of the old backup only when nobody reads it: a reader that opened the file
// two versions ago still reads that version to its end. Without a reader the inode is taken again, so the
// file and its backup take turns on two inodes.
TEST(JsonStore, OldVersionStillReadIsNeverRewritten) {
    TempRuntime rt;
    const auto file = rt.data / "held.json";
    auto inode = [](const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
        return st.st_ino;
    };
    ASSERT_TRUE(dz::save_json(file, Json{{"v", 1}, {"pad", "aaaa"}}));
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC); // a slow reader of version 1
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(dz::save_json(file, Json{{"v", 2}, {"pad", "bbbb"}})); // version 1 is the backup now
    const ino_t second = inode(file);
    ASSERT_TRUE(dz::save_json(file, Json{{"v", 3}, {"pad", "cccc"}}));
    char buf[256];
    const ssize_t n = pread(fd, buf, sizeof buf, 0);
    close(fd);
    ASSERT_GT(n, 0);
    EXPECT_EQ(Json::parse(std::string(buf, static_cast<std::size_t>(n))), (Json{{"v", 1}, {"pad", "aaaa"}}));
    EXPECT_EQ(dz::load_json(file), (Json{{"v", 3}, {"pad", "cccc"}}));
    EXPECT_EQ(Json::parse(read_file(file.string() + ".bak")), (Json{{"v", 2}, {"pad", "bbbb"}}));

    ASSERT_TRUE(dz::save_json(file, Json{{"v", 4}}));
    EXPECT_EQ(inode(file), second);
    EXPECT_EQ(read_file(file), dz::pretty_json(Json{{"v", 4}}));
    EXPECT_EQ(Json::parse(read_file(file.string() + ".bak")), (Json{{"v", 3}, {"pad", "cccc"}}));
    EXPECT_EQ(mode_of(file), mode_of(file.string() + ".bak"));
}

// A writer killed at any instant leaves a complete file and a complete .bak.
TEST(JsonStore, KilledWriterLeavesCompleteFileAndBackup) {
    TempRuntime rt;
    auto file = rt.data / "k.json";
    Json big = Json::array();
    for (int i = 0; i < 300; ++i)
        big.push_back(Json{{"i", i}, {"text", std::string(40, 'x')}});
    ASSERT_TRUE(dz::save_json(file, Json{{"n", 0}, {"items", big}}));
    for (int round = 0; round < 12; ++round) {
        Json doc = dz::load_json(file);
        auto save_next = [&](int n) {
            doc["n"] = n;
            doc["items"][n % 300]["i"] = -n;
            dz::save_json(file, doc);
        };
        ASSERT_TRUE(dz::testing::kill_writer_midway(save_next, 3, 200 + round * 350));
        for (const auto& p : {file, std::filesystem::path(file.string() + ".bak")}) {
            Json v = Json::parse(read_file(p), nullptr, false);
            ASSERT_FALSE(v.is_discarded()) << p << " round " << round;
            EXPECT_EQ(v["items"].size(), 300u) << p;
        }
        EXPECT_LE(Json::parse(read_file(file.string() + ".bak"))["n"], Json::parse(read_file(file))["n"]);
        EXPECT_EQ(dz::load_json_checked(file).status, dz::LoadStatus::ok);
    }
}

// Another process rewriting a file is always seen, however quickly and with however equal a size it
// writes: the cached document is checked against the file's content, not only its identity.
TEST(JsonStore, ChangesByAnotherProcessAreNeverServedStale) {
    TempRuntime rt;
    auto file = rt.data / "shared.json";
    auto doc = [](int n) {
        char tag[8];
        std::snprintf(tag, sizeof tag, "%04d", n);
        return Json{{"tag", tag}, {"events", Json::array({Json{{"n", tag}}, Json{{"m", 1}}})}};
    };
    ASSERT_TRUE(dz::save_json(file, doc(0)));
    for (int round = 1; round <= 25; ++round) {
        ASSERT_EQ(dz::load_json(file), doc(100 * (round - 1))); // cached now
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Several rewrites of the same size, so freed inode numbers come back within one clock tick.
            for (int k = 1; k <= 3; ++k)
                dz::save_json(file, doc(100 * round - 3 + k));
            dz::save_json(file, doc(100 * round));
            _exit(0);
        }
        waitpid(pid, nullptr, 0);
        ASSERT_EQ(dz::load_json(file), doc(100 * round)) << "round " << round;
    }
    // A save from here builds on the other process's version, and its text is whole.
    Json mine = dz::load_json(file);
    mine["events"].push_back(Json{{"mine", true}});
    ASSERT_TRUE(dz::save_json(file, mine));
    EXPECT_EQ(read_file(file), dz::pretty_json(mine));
}

TEST(JsonStore, StaleTemporaryFilesOfEndedProcessesAreRemoved) {
    TempRuntime rt;
    pid_t ended = fork();
    if (ended == 0) _exit(0);
    waitpid(ended, nullptr, 0);
    const std::string dead = std::to_string(ended), alive = std::to_string(getppid());
    const std::string hex(32, 'a');
    struct Case {
        std::filesystem::path path;
        bool removed;
    } cases[] = {
        {rt.data / ("apikey.json." + dead + "." + hex + ".tmp"), true},
        {rt.data / ("agent_task_state.json." + dead + "." + hex + ".tmp.bak"), true},
        {rt.data / "workspace_memory" / ("note.md." + dead + "." + hex + ".tmp"), true},
        {rt.base / ("apikey.json." + dead + "." + hex + ".tmp"), true},
        {rt.data / ("apikey.json." + alive + "." + hex + ".tmp"), false},        // its writer still runs
        {rt.data / ("apikey.json." + dead + ".notours.tmp"), false},             // not our naming
        {rt.data / "notes.tmp", false},                                          // not our naming
        {rt.data / ("context_memory.json." + dead + "." + hex + ".tmp"), false}, // written after the start
    };
    const auto start = std::time(nullptr);
    for (const auto& c : cases) {
        write_file(c.path, "partial");
        if (c.path.filename().string().rfind("context_memory", 0) != 0) {
            struct timespec old[2] = {{start - 600, 0}, {start - 600, 0}};
            utimensat(AT_FDCWD, c.path.c_str(), old, 0);
        }
    }
    EXPECT_EQ(dz::remove_stale_temporary_files({rt.base, rt.data}, start), 4u);
    for (const auto& c : cases)
        EXPECT_EQ(std::filesystem::exists(c.path), !c.removed) << c.path;
}

TEST(JsonStore, FileHoldsExactlyTheBytesOrNot) {
    TempRuntime rt;
    std::string big(200000, 'a');
    for (std::size_t i = 0; i < big.size(); i += 7)
        big[i] = static_cast<char>('a' + i % 26);
    std::string last_differs = big;
    last_differs.back() = '#';
    std::string piece_boundary_differs = big;
    piece_boundary_differs[65536] = '#';
    struct Case {
        const char* what;
        std::optional<std::string> file; // none: no file
        std::string bytes;
        bool holds;
    } cases[] = {
        {"same bytes", big, big, true},
        {"empty file, no bytes", std::string(), "", true},
        {"last byte differs", last_differs, big, false},
        {"byte after the first piece differs", piece_boundary_differs, big, false},
        {"file longer", big + "z", big, false},
        {"file shorter", big.substr(1), big, false},
        {"no file", std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        const auto path = rt.data / "holds.bin";
        std::filesystem::remove(path);
        if (c.file) write_file(path, *c.file);
        EXPECT_EQ(dz::file_holds(path, c.bytes), c.holds) << c.what;
    }
}

namespace {
using dz::testing::bytes_read_by_this_thread;
using dz::testing::let_file_times_settle;

void write_in_place(const std::filesystem::path& file, const std::string& text, bool truncate) {
    ASSERT_TRUE(dz::testing::write_in_place(file, text, truncate)) << file;
}

int g_normalize_calls = 0;
Json normalize_counted(const Json& raw) {
    ++g_normalize_calls;
    Json out{{"items", Json::array()}};
    if (const Json* items = dz::json_get(raw, "items"); items && items->is_array())
        for (const auto& item : *items)
            if (item.is_number_integer()) out["items"].push_back(item);
    return out;
}
} // namespace

TEST(JsonStore, AnUnchangedSettledFileIsAnsweredWithoutReadingIt) {
    TempRuntime rt;
    const auto file = rt.data / "big.json";
    Json doc{{"items", Json::array()}};
    for (int i = 0; i < 3000; ++i)
        doc["items"].push_back(Json{{"n", i}, {"text", "some text of an item to make the file large"}});
    ASSERT_TRUE(dz::save_json(file, doc));
    let_file_times_settle();
    ASSERT_EQ(dz::load_json(file), doc); // compares the bytes once: the identity after the save was fresh
    const auto size = static_cast<long long>(std::filesystem::file_size(file));
    const long long before = bytes_read_by_this_thread();
    ASSERT_GE(before, 0);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(*dz::load_json_shared(file).value, doc);
    EXPECT_LT(bytes_read_by_this_thread() - before, size);
}

// Every way another process or a hand edit changes a file this process has cached (and trusts by its
// identity) is seen at the next read.
TEST(JsonStore, OutsideChangesToATrustedFileAreSeenAtTheNextRead) {
    TempRuntime rt;
    const auto file = rt.data / "watched.json";
    const std::string before = R"({"v": "aaaa"})", same_size = R"({"v": "bbbb"})";
    struct Case {
        const char* name;
        std::function<void()> change;
        Json expected;
        bool settle = true; // false: changed within the time stamps' granularity of the last write
    } cases[] = {
        {"same size in place", [&] { write_in_place(file, same_size, false); }, Json{{"v", "bbbb"}}},
        {"same size in place at once", [&] { write_in_place(file, same_size, false); }, Json{{"v", "bbbb"}},
         false},
        {"same size in place, time stamps put back",
         [&] {
             struct stat st {};
             ASSERT_EQ(::stat(file.c_str(), &st), 0);
             write_in_place(file, same_size, false);
             const timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
         },
         Json{{"v", "bbbb"}}},
        {"other size in place", [&] { write_in_place(file, R"({"v": 2})", true); }, Json{{"v", 2}}},
        {"replaced by a renamed file of the same size",
         [&] {
             write_file(file.string() + ".new", same_size);
             std::filesystem::rename(file.string() + ".new", file);
         },
         Json{{"v", "bbbb"}}},
        {"removed", [&] { std::filesystem::remove(file); }, Json::object()},
    };
    for (const auto& c : cases) {
        write_file(file, before);
        if (c.settle) let_file_times_settle();
        ASSERT_EQ(dz::load_json(file), (Json{{"v", "aaaa"}})) << c.name;
        ASSERT_EQ(dz::load_json(file), (Json{{"v", "aaaa"}})) << c.name; // trusted now, when settled
        c.change();
        EXPECT_EQ(dz::load_json(file), c.expected) << c.name;
        EXPECT_EQ(*dz::load_json_normalized(file, normalize_counted).value, normalize_counted(c.expected))
            << c.name;
    }
}

TEST(JsonStore, NormalFormIsMadeOncePerVersionOfTheFile) {
    TempRuntime rt;
    const auto file = rt.data / "normal.json";
    write_file(file, R"({"items": [1, "x", 2], "extra": true})");
    g_normalize_calls = 0;
    auto first = dz::load_json_normalized(file, normalize_counted);
    EXPECT_FALSE(first.normal);
    EXPECT_EQ(*first.value, (Json{{"items", {1, 2}}}));
    EXPECT_EQ(dz::load_json(file)["extra"], true); // the file itself is left as it is
    for (int i = 0; i < 3; ++i) {
        auto again = dz::load_json_normalized(file, normalize_counted);
        EXPECT_EQ(again.value, first.value);
        EXPECT_FALSE(again.normal);
    }
    EXPECT_EQ(g_normalize_calls, 1);

    // A document saved as normal is answered as it is, without being normalised again.
    ASSERT_TRUE(dz::save_json_normal(file, Json{{"items", {3}}}, normalize_counted));
    auto saved = dz::load_json_normalized(file, normalize_counted);
    EXPECT_TRUE(saved.normal);
    EXPECT_EQ(*saved.value, (Json{{"items", {3}}}));
    EXPECT_EQ(Json::parse(read_file(file)), (Json{{"items", {3}}}));
    EXPECT_EQ(g_normalize_calls, 1);

    // A hand edit is normalised anew.
    write_file(file, R"({"items": [4, 5]})");
    auto edited = dz::load_json_normalized(file, normalize_counted);
    EXPECT_TRUE(edited.normal);
    EXPECT_EQ(*edited.value, (Json{{"items", {4, 5}}}));
    EXPECT_EQ(g_normalize_calls, 2);
}

// An identity vouches for a file only once its last change lies beyond the granularity of its time stamps:
// a few milliseconds where they carry nanoseconds, two seconds where they come in whole seconds.
TEST(JsonStore, AnIdentityIsTrustedOnlyPastItsTimeStampsGranularity) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    auto identity = [&](double age, bool whole_seconds) {
        dz::FileIdentity id;
        id.size = 10;
        const double at = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 - age;
        id.mtime.tv_sec = static_cast<time_t>(at);
        id.mtime.tv_nsec =
            whole_seconds ? 0 : static_cast<long>((at - static_cast<double>(id.mtime.tv_sec)) * 1e9) | 1;
        id.ctime = id.mtime;
        return id;
    };
    struct Case {
        double age;
        bool whole_seconds;
        bool trusted;
    } cases[] = {{0.0, false, false}, {0.5, false, true}, {5.0, false, true},
                 {0.0, true, false},  {1.0, true, false}, {5.0, true, true}};
    for (const auto& c : cases)
        EXPECT_EQ(dz::SeenFile::taken_now(identity(c.age, c.whole_seconds)).trusted, c.trusted)
            << c.age << (c.whole_seconds ? " whole seconds" : "");
    EXPECT_FALSE(dz::SeenFile::taken_now(std::nullopt).trusted);
}

namespace {
// Saves `doc` and takes the file as this process sees it right after: its own write, not settled yet.
dz::SeenFile saved_and_seen(const std::filesystem::path& file, const Json& doc) {
    dz::SeenFile seen;
    // Only a thread held off for longer than the time stamps' tick finds the file settled at once.
    for (int attempt = 0; attempt < 10 && !seen.own; ++attempt) {
        EXPECT_TRUE(dz::save_json(file, doc));
        seen = dz::SeenFile::of(file);
    }
    EXPECT_TRUE(seen.own.has_value());
    return seen;
}
// The file as a later look finds it when its identity has stayed the same (as a write within one tick of
// coarse time stamps leaves it), without the look's own report.
dz::SeenFile same_identity(const dz::SeenFile& seen) {
    return dz::SeenFile::taken_now(seen.identity);
}
} // namespace

// A save vouches for the file's content at once, as long as the kernel reports nothing on its inode: the
// reads right after it read nothing. A rewrite in place with the same size by another program ends that,
// also where the file's identity would stay the same (within one tick of coarse time stamps).
TEST(JsonStore, AnOwnSaveIsNotReadBackAndAnotherProgramsWriteInPlaceIsStillSeen) {
    TempRuntime rt;
    const auto file = rt.data / "own.json";
    auto doc = [](const std::string& tag) {
        Json d{{"tag", tag}, {"items", Json::array()}};
        for (int i = 0; i < 3000; ++i)
            d["items"].push_back(Json{{"n", i}, {"text", "some text of an item to make the file large"}});
        return d;
    };
    const dz::SeenFile seen = saved_and_seen(file, doc("aaaa"));
    ASSERT_TRUE(seen.unchanged_at(same_identity(seen)));
    const auto size = static_cast<long long>(std::filesystem::file_size(file));
    const long long before = bytes_read_by_this_thread();
    ASSERT_GE(before, 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(*dz::load_json_shared(file).value, doc("aaaa"));
    EXPECT_LT(bytes_read_by_this_thread() - before, size);

    const std::string text = read_file(file);
    ASSERT_TRUE(dz::testing::write_in_place_from_another_process(file, text.find("aaaa"), "bbbb"));
    EXPECT_FALSE(seen.unchanged_at(same_identity(seen))); // whatever the identity now
    EXPECT_EQ(dz::load_json(file), doc("bbbb"));
}

// Another program moving the file away and putting its own in its place right after our rename is not taken
// for our write: the kernel merges its move's event with ours, so only the inode found on the path tells.
TEST(JsonStore, AFilePutInPlaceOfAnOwnWriteIsNotVouchedFor) {
    TempRuntime rt;
    const auto file = rt.data / "replaced.json";
    const std::string temporary = file.string() + ".tmp", theirs = file.string() + ".theirs";
    write_file(temporary, "ours");
    const dz::OwnWriteWatch watch = dz::watch_own_write(temporary);
    ASSERT_GE(watch.wd, 0);
    ASSERT_EQ(std::rename(temporary.c_str(), file.c_str()), 0);
    ASSERT_EQ(std::rename(file.c_str(), (file.string() + "~").c_str()), 0);
    write_file(theirs, "theirs");
    ASSERT_EQ(std::rename(theirs.c_str(), file.c_str()), 0);
    dz::record_own_write(file, watch, dz::identity_of(file));
    EXPECT_FALSE(dz::vouched_own_write(file, *dz::identity_of(file)));
}

// What the kernel's report cannot vouch for is not trusted: in a forked child (the instance it inherited is
// the parent's, whose reads take the events), and after events were lost to a full queue.
TEST(JsonStore, AnOwnSaveIsNoLongerVouchedForWhenTheReportCannotTell) {
    TempRuntime rt;
    const auto file = rt.data / "vouched.json";
    const Json before{{"v", "aaaa"}}, after{{"v", "bbbb"}};
    {
        // The parent writes in place and reads (taking the kernel's event); the child kept the save's mark.
        const dz::SeenFile seen = saved_and_seen(file, before);
        ASSERT_EQ(dz::load_json(file), before);
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(go[1]);
            char c = 0;
            const bool ok = read(go[0], &c, 1) == 1 && !seen.unchanged_at(same_identity(seen)) &&
                            dz::load_json(file) == after;
            _exit(ok ? 0 : 1);
        }
        close(go[0]);
        const bool written = dz::testing::write_in_place(file, dz::pretty_json(after), false);
        const bool seen_here = !seen.unchanged_at(same_identity(seen)) && dz::load_json(file) == after;
        const bool told = write(go[1], "x", 1) == 1;
        close(go[1]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(written && told);
        EXPECT_TRUE(seen_here);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "forked child";
    }
    {
        // A write whose event the full queue dropped.
        const auto other = rt.data / "busy.json";
        const dz::SeenFile seen = saved_and_seen(file, before);
        ASSERT_TRUE(dz::save_json(other, Json{{"v", 0}}));
        ASSERT_TRUE(seen.unchanged_at(same_identity(seen)));
        const long queue = std::stol(read_file("/proc/sys/fs/inotify/max_queued_events"));
        for (long i = 0; i <= queue / 2; ++i) // a write and a close: two events each time
            write_in_place(other, R"({"v": 1})", false);
        write_in_place(file, dz::pretty_json(after), false);
        EXPECT_FALSE(seen.unchanged_at(same_identity(seen))) << "lost queue";
        EXPECT_EQ(dz::load_json(file), after);
    }
}
