// The quarantine: stamped names, collisions (also between threads), folders, refusals and moves across
// file systems.
#include "core/clock.hpp"
#include "security/policy.hpp"
#include "security/protected_location.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <thread>

using dz::Json;
using dz::testing::read_file;
using dz::testing::TempRuntime;
using dz::testing::write_file;
namespace sec = dz::security;
namespace fs = std::filesystem;

namespace {

// A fixed local second, so that every move in a test shares one stamp.
struct FrozenClock {
    std::shared_ptr<dz::ManualClock> clock = std::make_shared<dz::ManualClock>(1767225600.0);
    FrozenClock() { dz::set_clock(clock); }
    ~FrozenClock() { dz::set_clock(nullptr); }
    std::string stamp() const {
        std::time_t t = 1767225600;
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
        return buf;
    }
};

std::string text_of(const dz::OpResult& r) {
    return r.result.is_string() ? r.result.get<std::string>() : "";
}

} // namespace

TEST(Quarantine, SameNameTwiceInOneSecondAndWholeFolders) {
    TempRuntime rt;
    FrozenClock frozen;
    Json policy = sec::default_security_policy();
    fs::path qdir = rt.work / "quarantine";
    EXPECT_EQ(sec::resolve_quarantine_dir(policy, rt.work), qdir);

    fs::path first = rt.write(rt.home / "a" / "report.txt", "first");
    fs::path second = rt.write(rt.home / "b" / "report.txt", "second");
    auto r1 = sec::move_to_quarantine(first, policy, rt.work);
    auto r2 = sec::move_to_quarantine(second, policy, rt.work);
    ASSERT_TRUE(r1.ok) << r1.result;
    ASSERT_TRUE(r2.ok) << r2.result;
    EXPECT_EQ(text_of(r1), (qdir / (frozen.stamp() + "_report.txt")).string());
    EXPECT_EQ(text_of(r2), (qdir / (frozen.stamp() + "_1_report.txt")).string());
    EXPECT_EQ(read_file(text_of(r1)), "first");
    EXPECT_EQ(read_file(text_of(r2)), "second");
    EXPECT_FALSE(fs::exists(first));

    // A folder moves whole; a trailing slash does not change the name.
    rt.write(rt.home / "proj" / "src" / "main.c", "int main;");
    auto r3 = sec::move_to_quarantine(fs::path((rt.home / "proj").string() + "/"), policy, rt.work);
    ASSERT_TRUE(r3.ok) << r3.result;
    EXPECT_EQ(text_of(r3), (qdir / (frozen.stamp() + "_proj")).string());
    EXPECT_EQ(read_file(fs::path(text_of(r3)) / "src" / "main.c"), "int main;");
    EXPECT_FALSE(fs::exists(rt.home / "proj"));

    // An absolute quarantine folder is used as it is.
    Json elsewhere = policy;
    elsewhere["quarantine_dir"] = (rt.root / "bin").string();
    auto r4 = sec::move_to_quarantine(rt.write(rt.home / "c.txt", "c"), elsewhere, rt.work);
    ASSERT_TRUE(r4.ok);
    EXPECT_EQ(fs::path(text_of(r4)).parent_path(), rt.root / "bin");
}

TEST(Quarantine, RefusalsLeaveTheItemInPlace) {
    TempRuntime rt;
    Json policy = sec::default_security_policy();
    fs::create_directory_symlink("/etc", rt.home / "etc_link");

    auto missing = sec::move_to_quarantine(rt.home / "nope.txt", policy, rt.work);
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(text_of(missing).find((rt.home / "nope.txt").string()), std::string::npos);

    for (fs::path p : {fs::path("/etc/hostname"), rt.home / "etc_link" / "hostname"}) {
        auto r = sec::move_to_quarantine(p, policy, rt.work);
        EXPECT_FALSE(r.ok) << p;
        EXPECT_EQ(text_of(r), "protected path cannot be quarantined") << p;
    }
    EXPECT_TRUE(fs::exists("/etc/hostname"));

    // The link itself lives in the home folder: moving it touches nothing in /etc.
    auto link = sec::move_to_quarantine(rt.home / "etc_link", policy, rt.work);
    ASSERT_TRUE(link.ok) << link.result;
    EXPECT_TRUE(fs::is_symlink(text_of(link)));
    EXPECT_TRUE(fs::exists("/etc/hostname"));

    Json bad = policy;
    bad["quarantine_dir"] = "/etc/dozude_quarantine";
    fs::path item = rt.write(rt.home / "x.txt", "x");
    auto r = sec::move_to_quarantine(item, bad, rt.work);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(fs::exists(item));
    EXPECT_FALSE(fs::exists("/etc/dozude_quarantine"));

    // The folder holding the quarantine cannot go into it.
    auto holder = sec::move_to_quarantine(rt.work, policy, rt.work);
    EXPECT_FALSE(holder.ok);
    EXPECT_TRUE(fs::is_directory(rt.work));
}

// Two threads quarantining items of the same name in the same second never replace each other's item.
TEST(Quarantine, NameCollisionsUnderTwoThreads) {
    TempRuntime rt;
    FrozenClock frozen;
    Json policy = sec::default_security_policy();
    constexpr int kPerThread = 25;
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < kPerThread; ++i)
            rt.write(rt.home / ("t" + std::to_string(t)) / std::to_string(i) / "same.txt",
                     std::to_string(t) + ":" + std::to_string(i));

    std::vector<std::string> results[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                auto r = sec::move_to_quarantine(
                    rt.home / ("t" + std::to_string(t)) / std::to_string(i) / "same.txt", policy, rt.work);
                results[t].push_back(r.ok ? text_of(r) : "FAILED: " + text_of(r));
            }
        });
    for (auto& th : threads)
        th.join();

    std::set<std::string> names, contents;
    for (const auto& list : results)
        for (const auto& p : list) {
            ASSERT_EQ(p.rfind("FAILED", 0), std::string::npos) << p;
            names.insert(p);
            contents.insert(read_file(p));
        }
    EXPECT_EQ(names.size(), 2u * kPerThread);
    EXPECT_EQ(contents.size(), 2u * kPerThread);
    std::size_t in_folder = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(rt.work / "quarantine"))
        ++in_folder;
    EXPECT_EQ(in_folder, 2u * kPerThread);
    EXPECT_TRUE(names.count((rt.work / "quarantine" / (frozen.stamp() + "_same.txt")).string()));
}

// The path taken when the quarantine lies on another file system (rename answers EXDEV): copy, verify,
// claim a free name, and only then remove the source.
TEST(Quarantine, MoveByCopyAcrossFileSystems) {
    TempRuntime rt;
    FrozenClock frozen;
    fs::path src = rt.home / "album";
    fs::path qdir = rt.work / "quarantine";
    rt.write(src / "a.txt", "alpha");
    rt.write(src / "deep" / "b.bin", std::string(200000, 'b'));
    fs::create_symlink("a.txt", src / "link");
    rt.write(qdir / (frozen.stamp() + "_album") / "taken", "someone else's");

    auto moved = sec::quarantine_by_copy(src, qdir, frozen.stamp(), "album");
    ASSERT_TRUE(moved.ok) << moved.result;
    fs::path target = text_of(moved);
    EXPECT_EQ(target, qdir / (frozen.stamp() + "_1_album"));
    EXPECT_EQ(read_file(target / "a.txt"), "alpha");
    EXPECT_EQ(read_file(target / "deep" / "b.bin"), std::string(200000, 'b'));
    EXPECT_EQ(fs::read_symlink(target / "link"), "a.txt");
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(read_file(qdir / (frozen.stamp() + "_album") / "taken"), "someone else's");

    // A copy that cannot complete (a FIFO cannot be copied) is removed again and the source stays.
    rt.write(rt.home / "pipes" / "keep.txt", "keep");
    ASSERT_EQ(::mkfifo((rt.home / "pipes" / "fifo").c_str(), 0600), 0);
    auto failed = sec::quarantine_by_copy(rt.home / "pipes", qdir, frozen.stamp(), "pipes");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(read_file(rt.home / "pipes" / "keep.txt"), "keep");
    EXPECT_TRUE(fs::exists(rt.home / "pipes" / "fifo"));
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(qdir)) {
        ++entries;
        EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << e.path();
    }
    EXPECT_EQ(entries, 2u);
}
