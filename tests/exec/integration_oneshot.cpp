// One-shot shell commands through /bin/sh -c: the result record, shortening, folders, time-outs.
#include "core/text.hpp"
#include "exec/shell.hpp"
#include "security/policy.hpp"
#include "support/temp_runtime.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>

using dz::Json;
using dz::exec::execute_shell_command_runtime;
using dz::exec::ShellRequest;

namespace {

ShellRequest req(std::string command, Json cwd = "", double timeout = 10) {
    ShellRequest r;
    r.command = std::move(command);
    r.cwd = std::move(cwd);
    r.timeout = timeout;
    r.details = true;
    return r;
}

class OneShot : public ::testing::Test {
  protected:
    dz::testing::TempRuntime rt;
};

} // namespace

TEST_F(OneShot, ResultRecords) {
    rt.write("sub dir/marker.txt", "x");
    const std::string sub = (rt.base / "sub dir").string();
    struct Case {
        // Each case runs the command on its own and checks the full record. Output is stdout and
        // stderr joined by a newline, each trimmed, or "(no output)" when both are empty.
        // Undecodable bytes such as \377 are dropped. Death by signal 9 gives returncode -9. An
        // empty command never runs, so its returncode is null.
        std::string command;
        Json cwd;
        bool ok;
        Json returncode;
        std::string output;
        std::string stdout_text;
        std::string stderr_text;
    } cases[] = {
        {"true", "", true, 0, "(no output)", "", ""},
        {"echo only-err >&2; exit 1", "", false, 1, "only-err", "", "only-err"},
        {"echo out; echo err >&2", "", true, 0, "out\nerr", "out", "err"},
        {"  printf '  padded  '  ", "", true, 0, "padded", "padded", ""},
        {"printf 'a\\377b'", "", true, 0, "ab", "ab", ""},
        {"pwd", "sub dir", true, 0, sub, sub, ""},
        {"ls", "sub dir", true, 0, "marker.txt", "marker.txt", ""},
        {"kill -9 $$", "", false, -9, "(no output)", "", ""},
        {"", "", false, nullptr, "empty command", "", "empty command"},
    };
    for (const auto& c : cases) {
        auto r = execute_shell_command_runtime(req(c.command, c.cwd));
        SCOPED_TRACE(c.command);
        EXPECT_EQ(r.ok, c.ok);
        ASSERT_TRUE(r.result.is_object());
        EXPECT_EQ(r.result["returncode"], c.returncode);
        EXPECT_EQ(r.result["output"], c.output);
        EXPECT_EQ(r.result["stdout"], c.stdout_text);
        EXPECT_EQ(r.result["stderr"], c.stderr_text);
        EXPECT_EQ(r.result["ok"], c.ok);
        // The record keeps the command trimmed: "  printf '  padded  '  " comes back without its
        // outer spaces.
        EXPECT_EQ(r.result["command"], dz::trim(c.command));
    }
    // The short form answers the output text alone.
    ShellRequest brief = req("echo hi");
    // With details off, the answer is the output text alone as a Json string, with no record
    // around it.
    brief.details = false;
    auto b = execute_shell_command_runtime(brief);
    EXPECT_TRUE(b.ok);
    EXPECT_EQ(b.result, "hi");
}

TEST_F(OneShot, WorkingFolderFailures) {
    struct Case {
        Json cwd;
        std::string starts_with;
    } cases[] = {
        {"missing-folder", "cwd not found: "},
        {"line\nbreak", "cwd contains control characters"},
    };
    for (const auto& c : cases) {
        // "true" would succeed anywhere, so any failure here comes from the cwd check alone.
        auto r = execute_shell_command_runtime(req("true", c.cwd));
        EXPECT_FALSE(r.ok);
        // rfind(prefix, 0) returns 0 only when the output starts with the prefix; the dump is
        // printed when it does not.
        EXPECT_EQ(r.result["output"].get<std::string>().rfind(c.starts_with, 0), 0u) << r.result.dump();
        // The command never started, so there is no return code to report.
        EXPECT_TRUE(r.result["returncode"].is_null());
    }
}

TEST_F(OneShot, OutputIsShortenedInCodePoints) {
    // 3000 two-byte characters: a byte count would cut at 1250 characters or split one in half.
    auto r = execute_shell_command_runtime(req("/usr/bin/python3 -c \"print('é' * 3000)\""));
    ASSERT_TRUE(r.ok) << r.result.dump();
    std::string out = r.result["output"];
    // Worked example: 3000 é characters are 6000 bytes. Shortening keeps 2500 code points and then
    // appends kTruncatedMark, so the length is 2500 plus the mark's own length.
    EXPECT_EQ(dz::cp_len(out), 2500 + dz::cp_len(dz::kTruncatedMark));
    // The first three code points must be whole é characters, which shows the cut never split a
    // two-byte sequence.
    EXPECT_EQ(dz::cp_prefix(out, 3), "ééé");
    EXPECT_TRUE(dz::is_valid_utf8(out));
}

TEST_F(OneShot, TimeOutEndsCommandAndItsGrandchildren) {
    // Both the shell and a forked grandchild ignore SIGTERM; the grandchild records its pid.
    const std::string cmd =
        "(trap '' TERM; sh -c 'echo $$ > grandchild.pid; exec sleep 60') & trap '' TERM; sleep 60";
    // A 1 second time-out against sleep 60 forces the time-out path. SIGTERM is ignored by both
    // processes, so only a stronger end can stop them.
    auto r = execute_shell_command_runtime(req(cmd, "", 1));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result["output"], "command timeout");
    EXPECT_TRUE(r.result["returncode"].is_null());
    EXPECT_EQ(r.result["stdout"], "");
    // pid stays 0 if grandchild.pid is missing or empty. The file is read from rt.base, which is
    // the default working folder.
    int pid = 0;
    std::ifstream(rt.base / "grandchild.pid") >> pid;
    ASSERT_GT(pid, 0);
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // /proc/<pid>/stat is unreadable once the process is gone. For a zombie, its state letter Z
    // follows the ") " that closes the command name. Both count as ended.
    bool gone_or_zombie = line.empty() || line.find(") Z") != std::string::npos;
    EXPECT_TRUE(gone_or_zombie) << line;
}

TEST_F(OneShot, SecurityRefusalIsAResult) {
    // File deletion is off in the default policy: the policy's own analysis refuses the whole line.
    const std::string forbidden = "echo forbidden > out.txt; rm -rf victim";
    // The verdict comes from the policy itself, so the expected reason text is not written into
    // the test.
    const dz::security::Decision verdict = dz::security::analyze_command(forbidden);
    ASSERT_FALSE(verdict.allowed);
    ASSERT_FALSE(verdict.reason.empty());
    auto refused = execute_shell_command_runtime(req(forbidden));
    auto allowed = execute_shell_command_runtime(req("echo fine"));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.result["output"], verdict.reason);
    EXPECT_EQ(refused.result["stderr"], verdict.reason);
    // out.txt must not exist: the harmless echo before the semicolon did not run either, so
    // refusal stops the whole line.
    EXPECT_FALSE(std::filesystem::exists(rt.base / "out.txt"));
    EXPECT_TRUE(allowed.ok);
}
