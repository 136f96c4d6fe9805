// Protected locations: Linux system folders (through symlinks), the home exemption, the Windows rule, and
// the writable-path rule of the core once the policy's rule is installed.
#include "core/paths.hpp"
#include "security/policy.hpp"
#include "support/temp_runtime.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

using dz::Json;
using dz::testing::TempRuntime;
namespace sec = dz::security;
namespace fs = std::filesystem;

namespace {

// Restores HOME when a test points it elsewhere.
struct HomeOverride {
    std::string saved;
    explicit HomeOverride(const std::string& home) : saved(std::getenv("HOME") ? std::getenv("HOME") : "") {
        setenv("HOME", home.c_str(), 1);
    }
    ~HomeOverride() { setenv("HOME", saved.c_str(), 1); }
};

} // namespace

TEST(ProtectedPath, LinuxSystemFolders) {
    TempRuntime rt;
    struct {
        std::string path;
        bool protected_;
    } cases[] = {
        {"/etc", true},
        {"/etc/passwd", true},
        {"/etc/new/dir/file", true},
        {"/etcetera", false},
        {"/usr/local/bin/tool", true},
        {"/bin/sh", true},
        {"/lib/x86_64", true},
        {"/sbin/init", true},
        {"/boot/grub", true},
        {"/dev/sda", true},
        {"/proc/1/mem", true},
        {"/sys/kernel", true},
        {"/var/lib/dpkg", true},
        {"/var/tmp/x", false},
        {"/root/.ssh/id_rsa", true},
        {"/opt/app", true},
        {"/", false},
        {"/tmp", false},
        {"/tmp/x/y", false},
        {rt.home.string(), false},
        {(rt.home / "notes.txt").string(), false},
        {(rt.work / "out.txt").string(), false},
        {"/etc/../tmp/x", false},
        {"/tmp/../etc/shadow", true},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sec::is_protected_path(c.path), c.protected_) << c.path;

    // Relative paths are taken from the current folder.
    fs::path rel = fs::path("/etc/hosts").lexically_relative(fs::current_path());
    EXPECT_TRUE(sec::is_protected_path(rel)) << rel;
}

TEST(ProtectedPath, SymlinksAreResolved) {
    TempRuntime rt;
    fs::create_directory_symlink("/etc", rt.home / "etc_link");
    fs::create_directory_symlink(rt.home / "etc_link", rt.home / "chain");
    fs::create_directory_symlink("/usr/lib", rt.home / "libs");
    fs::create_directories(rt.root / "elsewhere");
    fs::create_directory_symlink(rt.root / "elsewhere", rt.home / "safe_link");
    fs::create_symlink("/etc/not_there_yet.conf", rt.home / "dangling");

    EXPECT_TRUE(sec::is_protected_path(rt.home / "etc_link"));
    EXPECT_TRUE(sec::is_protected_path(rt.home / "etc_link" / "new.conf"));
    EXPECT_TRUE(sec::is_protected_path(rt.home / "chain" / "hosts"));
    EXPECT_TRUE(sec::is_protected_path(rt.home / "libs" / "x.so"));
    EXPECT_TRUE(sec::is_protected_path(rt.home / "dangling"));
    EXPECT_FALSE(sec::is_protected_path(rt.home / "safe_link" / "a.txt"));
}

TEST(ProtectedPath, OwnHomeBelowASystemFolderStaysUsable) {
    TempRuntime rt;
    HomeOverride home("/usr/share");
    EXPECT_FALSE(sec::is_protected_path("/usr/share"));
    EXPECT_FALSE(sec::is_protected_path("/usr/share/doc/x"));
    EXPECT_TRUE(sec::is_protected_path("/usr/bin/env"));
    HomeOverride root_home("/");
    EXPECT_TRUE(sec::is_protected_path("/etc/hosts"));
}

TEST(ProtectedPath, WritablePathRuleUsesThePolicy) {
    TempRuntime rt;
    fs::create_directory_symlink("/etc", rt.home / "etc_link");
    struct {
        std::string path;
        std::string error; // empty: accepted
    } cases[] = {
        {(rt.home / "etc_link" / "x.conf").string(), "path points to a protected system location"},
        {"/opt/app/out.txt", "path points to a protected system location"},
        {"/etc/out.txt", "path points to a protected system location"},
        {(rt.home / "Desktop" / "out.txt").string(), ""},
        {"outputs/report.txt", ""},
    };
    for (const auto& c : cases) {
        auto r = dz::resolve_user_writable_path(Json(c.path));
        EXPECT_EQ(r.ok, c.error.empty()) << c.path;
        EXPECT_EQ(r.error, c.error) << c.path;
    }
}

TEST(ProtectedPath, WindowsRuleAsPureFunction) {
    auto markers = sec::windows_path_markers("C:\\Windows");
    struct {
        const char* path;
        bool protected_;
    } cases[] = {
        {"C:\\Windows", true},
        {"c:/windows/System32/drivers/etc/hosts", true},
        {"C:\\WINDOWS\\", true},
        {"C:\\WindowsApps\\x", false},
        {"C:\\Windows2\\x", false},
        {"D:\\Windows\\x", false},
        {"C:\\Program Files (x86)\\App\\a.exe", true},
        {"C:\\ProgramData", true},
        {"C:\\Users\\me\\..\\..\\Windows\\x", true},
        {"Windows\\x", false},  // relative to C:\Users\me
        {"\\Windows\\x", true}, // root of the current drive
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sec::is_protected_windows_path(c.path, markers, "C:\\Users\\me"), c.protected_) << c.path;
    // The Windows folder follows WINDIR.
    auto moved = sec::windows_path_markers("E:\\OS");
    EXPECT_TRUE(sec::is_protected_windows_path("e:\\os\\notepad.exe", moved));
    EXPECT_FALSE(sec::is_protected_windows_path("C:\\Users\\x", moved));
}
