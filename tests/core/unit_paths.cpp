/*
 * Checks how runtime paths are derived and guarded: the base, data and work roots follow the
 * TempRuntime, and three resolvers judge user paths. resolve_safe_path keeps a path inside the
 * program directory or the work root, resolve_user_writable_path tells protected system locations
 * apart from places merely outside the allowed scopes, and resolve_existing_source_path looks for
 * an existing file in the program directory before the work root. The work root itself comes from
 * runtime_paths.json, which init_runtime re-reads; unusable or disk-opening values fall back to a
 * folder under the test home with a logged warning.
 */
#include "core/json_store.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "support/temp_runtime.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

using dz::Json;
using dz::testing::TempRuntime;
using dz::testing::write_file;
namespace fs = std::filesystem;

TEST(Paths, RootsFollowTheTestRuntime) {
    TempRuntime rt;
    EXPECT_EQ(dz::base_dir(), rt.base);
    EXPECT_EQ(dz::data_dir(), rt.base / "assistant_data");
    EXPECT_EQ(dz::work_root(), rt.work);
    for (const char* sub : {"memory", "daily_logs", "workspace_memory", "openclaw_skills"})
        EXPECT_TRUE(fs::is_directory(rt.data / sub)) << sub;
    // The chosen work root is written back to runtime_paths.json under the data directory.
    EXPECT_EQ(dz::load_json(rt.data / "runtime_paths.json"), (Json{{"work_root", rt.work.string()}}));
}

TEST(Paths, SafePathResolution) {
    TempRuntime rt;
    // under_work picks which root the expected relative path is joined to; in these cases outputs
    // and runs, in either letter case, land under the work root and lib_demo under the base.
    struct Case {
        Json input;
        bool ok;
        std::string expect; // path relative to the root, or the error text
        bool under_work;
    } cases[] = {
        {"outputs/a.txt", true, "outputs/a.txt", true},
        {"./Outputs/a.txt", true, "Outputs/a.txt", true},
        {"lib_demo/notes.txt", true, "lib_demo/notes.txt", false},
        {"runs\\x\\y.log", true, "runs/x/y.log", true},
        {"../outside.txt", false, "path out of project scope", false},
        {"lib_demo/../../escape", false, "path out of project scope", false},
        {"/etc/passwd", false, "path out of project scope", false},
        {nullptr, false, "path is required", false},
        {"   ", false, "path is empty", false},
    };
    for (const auto& c : cases) {
        auto r = dz::resolve_safe_path(c.input);
        EXPECT_EQ(r.ok, c.ok) << c.input.dump();
        if (c.ok) {
            // The expectation is normalised so that "./" prefixes and backslashes turned into
            // slashes compare equal.
            EXPECT_EQ(r.path, ((c.under_work ? rt.work : rt.base) / c.expect).lexically_normal())
                << c.input.dump();
        } else {
            EXPECT_EQ(r.error, c.expect) << c.input.dump();
        }
    }
    // Climbing out of the program directory is fine when it lands inside the work root.
    auto rel = fs::relative(rt.work / "x.txt", rt.base).string();
    // rel climbs out of the base with ".." but ends inside the work root, so it is accepted.
    EXPECT_TRUE(dz::resolve_safe_path(rel).ok) << rel;
}

TEST(Paths, UserWritableResolution) {
    TempRuntime rt;
    // Desktop is created before resolving; the "~/Downloads" case expands to the home folder and
    // is accepted without being created.
    fs::create_directories(rt.home / "Desktop");
    struct Case {
        std::string input;
        std::string error; // empty: accepted
    } cases[] = {
        {(rt.home / "Desktop" / "report.docx").string(), ""},
        {"outputs/report.docx", ""},
        {"~/Downloads/file.zip", ""},
        {"/etc/dozude.conf", "path points to a protected system location"},
        {"/usr/local/bin/tool", "path points to a protected system location"},
        {"/mnt/elsewhere/file", "path is outside allowed writable scopes"},
        {"", "path is empty"},
    };
    for (const auto& c : cases) {
        auto r = dz::resolve_user_writable_path(c.input);
        EXPECT_EQ(r.ok, c.error.empty()) << c.input << " -> " << r.error;
        if (!c.error.empty()) {
            EXPECT_EQ(r.error, c.error) << c.input;
        }
    }
    // A link inside the home folder that points into a protected folder is protected.
    fs::create_directory_symlink("/etc", rt.home / "etc_link");
    // The link is followed before judging, so a path under home that resolves into /etc is refused
    // as protected.
    EXPECT_EQ(dz::resolve_user_writable_path((rt.home / "etc_link" / "x.conf").string()).error,
              "path points to a protected system location");
    // The resolver judges with the one list of system folders the security analysers use, with nothing
    // installed first.
    for (const char* system_path : {"/opt/app/out.txt", "/srv/www/out.txt", "/var/backups/out.txt"})
        EXPECT_EQ(dz::resolve_user_writable_path(system_path).error,
                  "path points to a protected system location")
            << system_path;
}

TEST(Paths, ExistingSourcePrefersProgramDirectory) {
    TempRuntime rt;
    write_file(rt.base / "both.txt", "base");
    write_file(rt.work / "both.txt", "work");
    write_file(rt.work / "only_work.txt", "work");
    EXPECT_EQ(dz::resolve_existing_source_path("both.txt").path, rt.base / "both.txt");
    EXPECT_EQ(dz::resolve_existing_source_path("only_work.txt").path, rt.work / "only_work.txt");
    auto missing = dz::resolve_existing_source_path("nope.txt");
    EXPECT_FALSE(missing.ok);
    // For a missing source the error carries the input text itself, not a message.
    EXPECT_EQ(missing.error, "nope.txt");
    EXPECT_EQ(dz::resolve_existing_source_path(" ").error, "path is empty");
}

TEST(Paths, UnusableConfiguredWorkRootFallsBack) {
    TempRuntime rt;
    // A file named blocker makes "blocker/sub" impossible to create, so init_runtime must fall
    // back to home/Documents/DozuDE_workspace.
    write_file(rt.root / "blocker", "a file, not a folder");
    write_file(rt.data / "runtime_paths.json",
               "{\"work_root\": \"" + (rt.root / "blocker" / "sub").string() + "\"}");
    dz::init_runtime();
    EXPECT_EQ(dz::work_root(), rt.home / "Documents" / "DozuDE_workspace");
}

TEST(Paths, AConfiguredWorkRootThatWouldOpenTheDiskIsRefused) {
    // runtime_paths.json is state a writer could plant: a work root of "/" would make every output path
    // on the disk writable. Such values fall back to the default with a warning.
    TempRuntime rt;
    // Links to "/" and "/etc" check that a configured root is resolved before it is judged;
    // "/tmp/.." is likewise refused.
    fs::create_directory_symlink("/", rt.root / "to_root");
    fs::create_directory_symlink("/etc", rt.root / "to_etc");
    const fs::path fallback = rt.home / "Documents" / "DozuDE_workspace";
    struct Case {
        std::string configured;
        fs::path expected;
    } cases[] = {
        {"/", fallback},
        {"/etc", fallback},
        {"/usr/share/doc", fallback},
        {"/home", fallback},
        {"/tmp", fallback},
        {"/tmp/..", fallback},
        {(rt.root / "to_root").string(), fallback},
        {(rt.root / "to_etc" / "dozude").string(), fallback},
        {(rt.root / "fine").string(), rt.root / "fine"},
        {"~/elsewhere", rt.home / "elsewhere"},
    };
    for (const auto& c : cases) {
        // Each case rewrites the config, clears the log and re-runs init_runtime; a warning
        // containing "cannot be used" must appear for exactly the cases that fall back.
        write_file(rt.data / "runtime_paths.json", Json{{"work_root", c.configured}}.dump());
        dz::clear_web_logs();
        dz::init_runtime();
        EXPECT_EQ(dz::work_root(), c.expected) << c.configured;
        const bool warned = dz::get_web_logs().dump().find("cannot be used") != std::string::npos;
        EXPECT_EQ(warned, c.expected == fallback) << c.configured;
    }
    // Refusing the linked "/etc/dozude" root must not have created that folder.
    EXPECT_FALSE(fs::exists("/etc/dozude"));
}

TEST(Paths, WorkRootSetting) {
    TempRuntime rt;
    // The setting accepts either a plain string or an object with a work_root key; empty and
    // protected values are rejected with distinct texts.
    EXPECT_EQ(dz::apply_work_root_setting("").result, "WORK_ROOT cannot be empty");
    EXPECT_EQ(dz::apply_work_root_setting(Json{{"work_root", "/etc/x"}}).result,
              "WORK_ROOT cannot point to a protected system path");
    auto target = rt.home / "NewRoot";
    auto r = dz::apply_work_root_setting(Json{{"work_root", target.string()}});
    ASSERT_TRUE(r.ok) << r.result;
    EXPECT_EQ(r.result, "WORK_ROOT = " + target.string());
    EXPECT_EQ(dz::work_root(), target);
    // Applying a new root creates every directory in MUTABLE_RUNTIME_DIRS under it.
    for (const auto& d : dz::MUTABLE_RUNTIME_DIRS)
        EXPECT_TRUE(fs::is_directory(target / d)) << d;
    EXPECT_EQ(dz::get_runtime_paths_config()["work_root"], target.string());
    // The stored value is trimmed, so "  x  " is saved as "x".
    EXPECT_EQ(dz::set_runtime_paths_config("  x  ")["work_root"], "x");
}
