/*
 * Tests starting programs detached through launch_detached and open_with_default, and mapping
 * Windows-style executable names to installed programs through platform_program_command. Each test
 * gets a fresh temporary folder with a bin subfolder, where RecordingProgram writes bash scripts
 * that record how they were started. A detached start returns before the program runs, so each
 * test waits for that record before checking it. PathPrefix puts bin on PATH when a name must be
 * looked up, and TearDown resets the opener program and deletes the folder.
 */
#include "platform/launcher.hpp"
#include "platform/opener.hpp"
#include "platform/program_names.hpp"
#include "platform/recording_program.hpp"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;
using dz::testing::PathPrefix;
using dz::testing::RecordingProgram;

namespace {

class LauncherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in XXXXXX in place, hence tmpl.data(); canonical makes dir compare equal
        // to the $PWD the recorded program reports.
        std::string tmpl = (fs::temp_directory_path() / "dozude-launch-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = fs::canonical(tmpl);
        bin = dir / "bin";
        fs::create_directories(bin);
    }
    void TearDown() override {
        // The opener override is global, so it is reset here, which also covers a test that fails
        // midway.
        dz::platform::set_opener_program("");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
    fs::path bin;
};

// The arguments include shell syntax, an empty string, a space, a quote and glob characters; the
// record must list them unchanged, and no pwned file may appear, which shows no shell interpreted
// them.
TEST_F(LauncherTest, ArgumentsReachTheProgramVerbatimAndNothingIsInterpreted) {
    RecordingProgram rec(bin, "recorder");
    const std::vector<std::string> args = {
        "$(touch pwned)", "a;b", "`touch pwned2`", "", "with space", "quote\"inside", "*", "~"};
    std::vector<std::string> argv{rec.path.string()};
    argv.insert(argv.end(), args.begin(), args.end());

    auto started = dz::platform::launch_detached(argv, {dir.string()});
    ASSERT_TRUE(started.ok) << started.error;
    auto got = rec.wait();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, args);
    EXPECT_EQ(got->cwd, dir.string());
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    EXPECT_FALSE(fs::exists(dir / "pwned2"));
}

TEST_F(LauncherTest, StartedProgramIsDetachedAndGetsNoInheritedDescriptors) {
    RecordingProgram rec(bin, "recorder");
    // A descriptor without close-on-exec, as a library might leave one.
    int opened = ::open((dir / "held.txt").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(opened, 0);
    const int leaked = ::dup2(opened, 150); // a number bash never uses for itself
    ::close(opened);
    ASSERT_EQ(leaked, 150);
    auto started = dz::platform::launch_detached({rec.path.string()});
    ::close(leaked);
    ASSERT_TRUE(started.ok) << started.error;
    auto got = rec.wait();
    ASSERT_TRUE(got);
    // A session id equal to the returned pid means the program leads its own session, which
    // differs from the test's own session.
    EXPECT_EQ(got->session, std::to_string(started.pid)) << "runs as the leader of its own session";
    EXPECT_NE(std::to_string(::getsid(0)), got->session);
    std::istringstream fds(got->descriptors);
    std::string fd;
    // The recorded descriptor list of the started program must not contain 150.
    while (fds >> fd)
        EXPECT_NE(fd, std::to_string(leaked));
}

TEST_F(LauncherTest, ProgramIsFoundOnPathAndFailuresAreReported) {
    RecordingProgram rec(bin, "dz-fake-tool");
    PathPrefix path(bin);
    auto started = dz::platform::launch_detached({"dz-fake-tool", "x"});
    ASSERT_TRUE(started.ok) << started.error;
    // A bare name is resolved on PATH, and program reports the full path that was found.
    EXPECT_EQ(started.program, rec.path.string());
    ASSERT_TRUE(rec.wait());

    auto missing = dz::platform::launch_detached({"dz-no-such-program-here"});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, "program not found: dz-no-such-program-here");

    // The working folder is checked even though the program itself exists.
    auto bad_cwd = dz::platform::launch_detached({"dz-fake-tool"}, {(dir / "nope").string()});
    EXPECT_FALSE(bad_cwd.ok);
    EXPECT_EQ(bad_cwd.error, "working directory not found: " + (dir / "nope").string());

    // A file that is there but not executable is not a program.
    std::ofstream(bin / "plain") << "data";
    EXPECT_FALSE(dz::platform::launch_detached({(bin / "plain").string()}).ok);
}

TEST_F(LauncherTest, OpenerGetsTheTargetAsItsOnlyArgument) {
    RecordingProgram injected(bin, "my-opener");
    // With the opener replaced, a target containing & and $(id) must arrive as exactly one
    // unchanged argument.
    dz::platform::set_opener_program(injected.path.string());
    const std::string target = "https://example.org/a?b=1&c=$(id)";
    ASSERT_TRUE(dz::platform::open_with_default(target).ok);
    auto got = injected.wait();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, std::vector<std::string>{target});

    // The default opener is xdg-open as found on PATH.
    dz::platform::set_opener_program("");
    EXPECT_EQ(dz::platform::opener_program(), "xdg-open");
    RecordingProgram xdg(bin, "xdg-open");
    PathPrefix path(bin);
    // A path with a space is still passed as one argument.
    ASSERT_TRUE(dz::platform::open_with_default("/tmp/some file.txt").ok);
    got = xdg.wait();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, std::vector<std::string>{"/tmp/some file.txt"});

    EXPECT_EQ(dz::platform::open_with_default("").error, "empty target");
}

// Name matching ignores case and strips a folder path and a .exe suffix; when several editors are
// installed, the first preferred one is chosen, and an unknown name comes back unchanged, case
// included.
TEST_F(LauncherTest, PlatformNamesMapToInstalledPrograms) {
    for (const char* name : {"libreoffice", "chromium", "gedit", "mousepad", "mytool"})
        RecordingProgram(bin, name);
    // PATH holds only bin, so programs installed on the machine cannot change which editor or
    // office program is picked.
    PathPrefix path(bin, /*exclusive=*/true);

    using V = std::vector<std::string>;
    struct Case {
        std::string given;
        V expected;
    };
    const std::vector<Case> cases = {
        {"winword", {"libreoffice", "--writer"}},
        {"WINWORD.EXE", {"libreoffice", "--writer"}},
        {"C:\\Program Files\\Microsoft Office\\root\\Office16\\winword.exe", {"libreoffice", "--writer"}},
        {"excel", {"libreoffice", "--calc"}},
        {"powerpnt.exe", {"libreoffice", "--impress"}},
        {"notepad.exe", {"gedit"}}, // the first installed editor in order of preference
        {"msedge", {"chromium"}},
        {"mytool.exe", {"mytool"}}, // only the bare name is installed
        {"unknown-app", {"unknown-app"}},
        {"Unknown.EXE", {"Unknown.EXE"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dz::platform::platform_program_command(c.given), c.expected) << c.given;

    fs::remove(bin / "libreoffice");
    RecordingProgram(bin, "soffice");
    // With libreoffice removed, the lookup falls back to soffice and keeps the --calc flag.
    EXPECT_EQ(dz::platform::platform_program_command("excel"), (V{"soffice", "--calc"}));
}

// bin is empty and is the whole PATH, yet the mapping still names chromium, and launching it
// reports that name as not found.
TEST_F(LauncherTest, MappedNameWithNothingInstalledNamesTheMissingProgram) {
    PathPrefix path(bin, /*exclusive=*/true);
    EXPECT_EQ(dz::platform::platform_program_command("msedge"), std::vector<std::string>{"chromium"});
    auto started = dz::platform::launch_detached(dz::platform::platform_program_command("msedge"));
    EXPECT_FALSE(started.ok);
    EXPECT_EQ(started.error, "program not found: chromium");
}

} // namespace
