// The process layer against real programs: both streams together, bounds, time-outs of whole process
// groups, descriptor hygiene and decoding.
#include "platform/process.hpp"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using dz::platform::run_process;
using dz::platform::RunOptions;

namespace {

// Runs the script through sh -c, with the path to sh resolved by program_path; the ten-second
// default timeout keeps a hung case from stalling the suite.
RunOptions sh(const std::string& script, double timeout = 10) {
    RunOptions o;
    o.argv = {dz::platform::program_path("sh"), "-c", script};
    o.timeout_sec = timeout;
    return o;
}

// A pid written by a test script is gone (or only a zombie awaiting its new parent).
bool process_gone(pid_t pid) {
    // kill with signal 0 sends nothing and fails when no such process exists.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // In /proc/<pid>/stat the state letter comes after the parenthesised command name and one
    // space, so it sits at close + 2, and 'Z' marks a zombie; rfind is used because the name
    // itself may contain ')'.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

} // namespace

// Each script is checked for both streams and its exit code; the byte cases show an invalid byte
// being dropped while a complete four-byte sequence is kept.
TEST(Process, StreamsStatusAndDecoding) {
    struct Case {
        std::string script;
        std::string out;
        std::string err;
        int code;
    } cases[] = {
        {"echo out; echo err >&2; exit 3", "out\n", "err\n", 3},
        {"printf 'a\\377b\\n'", "ab\n", "", 0},                       // undecodable byte dropped
        {"printf '\\360\\237\\230\\200'", "\xF0\x9F\x98\x80", "", 0}, // a whole 4-byte character survives
        {"cat", "", "", 0}, // stdin is /dev/null, not the test's stdin
    };
    for (const auto& c : cases) {
        auto r = run_process(sh(c.script));
        ASSERT_TRUE(r.started) << r.error;
        EXPECT_FALSE(r.timed_out) << c.script;
        EXPECT_EQ(r.out, c.out) << c.script;
        EXPECT_EQ(r.err, c.err) << c.script;
        // exit_code is optional, so it is checked to be present before it is read.
        ASSERT_TRUE(r.exit_code.has_value()) << c.script;
        EXPECT_EQ(*r.exit_code, c.code) << c.script;
    }
}

TEST(Process, BigOutputOnBothStreamsDoesNotDeadlockAndIsBounded) {
    // 300 kB on each stream: far beyond a pipe buffer, so reading one stream at a time would hang.
    auto both =
        run_process(sh("head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2"));
    ASSERT_FALSE(both.timed_out);
    EXPECT_EQ(both.out.size(), 300000u);
    EXPECT_EQ(both.err.size(), 300000u);

    // Five million bytes go through a 1000-byte cap: out holds exactly 1000 bytes and
    // out_truncated is set.
    auto opts = sh("head -c 5000000 /dev/zero | tr '\\0' x");
    opts.max_output_bytes = 1000;
    auto bounded = run_process(opts);
    ASSERT_FALSE(bounded.timed_out);
    EXPECT_EQ(bounded.out.size(), 1000u);
    EXPECT_TRUE(bounded.out_truncated);
    EXPECT_EQ(*bounded.exit_code, 0); // the child was drained to its end, not blocked
}

// Under a one-second timeout with a 0.3-second grace, every pid the script wrote must be gone
// afterwards; that holds only if the kill reaches the whole group and goes beyond SIGTERM.
TEST(Process, TimeOutKillsTheWholeGroupEvenWhenSignalsAreIgnored) {
    auto dir = fs::temp_directory_path() / ("dz-proc-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    struct Case {
        const char* name;
        std::string script;
    } cases[] = {
        {"ignores SIGTERM", "trap '' TERM; echo $$ > pids; while :; do sleep 0.1; done"},
        {"forked grandchild ignoring SIGTERM",
         "(trap '' TERM; echo $BASHPID >> pids; exec sleep 60) & echo $$ >> pids; trap '' TERM; sleep 60"},
    };
    for (const auto& c : cases) {
        // The pids file is removed first, so only pids written by this case are counted.
        fs::remove(dir / "pids");
        auto opts = sh(c.script, 1);
        // bash replaces sh because the second script reads $BASHPID.
        opts.argv[0] = dz::platform::program_path("bash");
        opts.cwd = dir;
        opts.kill_grace_sec = 0.3;
        auto r = run_process(opts);
        EXPECT_TRUE(r.timed_out) << c.name;
        std::ifstream in(dir / "pids");
        int pid = 0, seen = 0;
        while (in >> pid) {
            ++seen;
            EXPECT_TRUE(process_gone(pid)) << c.name << ": pid " << pid << " survived";
        }
        // At least one pid must have been read, so an empty or missing file cannot make the loop
        // pass.
        EXPECT_GT(seen, 0) << c.name;
    }
    fs::remove_all(dir);
}

TEST(Process, BackgroundJobHoldingThePipeDoesNotHoldTheCaller) {
    // The background sleep keeps the output pipe open for 30 seconds, past the 5-second timeout;
    // the run must still end without timing out once the shell exits.
    auto r = run_process(sh("sleep 30 & echo started", 5));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "started\n");
    EXPECT_EQ(*r.exit_code, 0);
}

TEST(Process, NoDescriptorLeaksIntoChildren) {
    // Opened without close-on-exec, as a careless library (or a listening socket) might.
    int leaked = ::open("/dev/null", O_RDONLY);
    // Descriptors 0 to 2 are taken, so the leaked one is 3 or higher, and the child's list of its
    // own descriptors must show only 0, 1 and 2.
    ASSERT_GE(leaked, 3);
    auto r = run_process(sh("ls /proc/$$/fd"));
    ::close(leaked);
    EXPECT_EQ(r.out, "0\n1\n2\n");
}

TEST(Process, WorkingFolderStdinAndProgramPaths) {
    // canonical makes the expected text match what pwd prints even when the temp folder is reached
    // through a symlink.
    auto dir = fs::canonical(fs::temp_directory_path());
    auto opts = sh("pwd; cat");
    opts.cwd = dir;
    opts.stdin_text = "fed\n";
    auto r = run_process(opts);
    EXPECT_EQ(r.out, dir.string() + "\nfed\n");

    auto missing = sh("true");
    missing.cwd = dir / "no-such-folder-here";
    auto m = run_process(missing);
    // A missing working folder stops the start: started is false and the error names the cause.
    EXPECT_FALSE(m.started);
    EXPECT_NE(m.error.find("cwd not found"), std::string::npos) << m.error;

    // program_path gives /usr/bin/python3 by default, set_program_path overrides it, an empty path
    // restores the default, and find_on_path returns an empty string for an unknown name.
    EXPECT_EQ(dz::platform::program_path("python3"), "/usr/bin/python3");
    dz::platform::set_program_path("python3", "/opt/other/python3");
    EXPECT_EQ(dz::platform::program_path("python3"), "/opt/other/python3");
    dz::platform::set_program_path("python3", "");
    EXPECT_EQ(dz::platform::program_path("python3"), "/usr/bin/python3");
    EXPECT_EQ(dz::platform::find_on_path("no-such-program-xyz"), "");
}
