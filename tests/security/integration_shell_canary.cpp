// Command analysis in front of the real /bin/sh: a line is run only when the analysis allows it, and a
// refused line must leave no trace at all (its harmless first half does not run either).
#include "security/policy.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using dz::Json;
using dz::testing::TempRuntime;
using dz::testing::write_file;
namespace sec = dz::security;
namespace fs = std::filesystem;

namespace {

// Runs `line` with /bin/sh -c in `dir`; answers the exit status.
int run_sh(const std::string& line, const fs::path& dir) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The way a runner uses the analysis: analyse first, run only when allowed.
bool guarded_run(const std::string& line, const fs::path& dir, std::string& reason) {
    sec::Decision d = sec::analyze_command(line);
    reason = d.reason;
    if (!d) return false;
    run_sh(line, dir);
    return true;
}

} // namespace

TEST(ShellCanary, RefusedLinesNeverReachTheShell) {
    TempRuntime rt;
    const char* refused[] = {
        "touch canary; rm -rf x",          "touch canary;rm -rf x",
        "touch canary&&rm -fr x",          "touch canary|rm -r x",
        "touch canary\nrm -R x",           "touch canary $(rm -rf x)",
        "touch canary `rm -rf x`",         "(touch canary)&(rm --recursive x);wait",
        "touch canary; find x -delete",    "touch canary; shred -u x/file",
        "touch canary; unlink x/file",     "touch canary; rmdir x/empty",
        "touch canary;/bin/rm -r x",       "touch canary; r\\\nm -r\\\nf x",
        "touch canary;rm${IFS}-rf${IFS}x",
    };
    for (const char* line : refused) {
        SCOPED_TRACE(line);
        fs::path dir = rt.work / "sandbox";
        fs::remove_all(dir);
        write_file(dir / "x" / "file", "keep me");
        fs::create_directories(dir / "x" / "empty");
        std::string reason;
        EXPECT_FALSE(guarded_run(line, dir, reason));
        EXPECT_FALSE(reason.empty());
        EXPECT_FALSE(fs::exists(dir / "canary"));
        EXPECT_TRUE(fs::exists(dir / "x" / "file"));
        EXPECT_TRUE(fs::exists(dir / "x" / "empty"));

        // The same line does what the analysis feared when it is run anyway: the cases are real.
        run_sh(line, dir);
        EXPECT_TRUE(fs::exists(dir / "canary"));
        EXPECT_FALSE(fs::exists(dir / "x" / "file") && fs::exists(dir / "x" / "empty"));
    }
}

TEST(ShellCanary, AllowedLinesRunAndTheOverrideOpensEverything) {
    TempRuntime rt;
    fs::path dir = rt.work / "sandbox";
    write_file(dir / "old.txt", "old");
    std::string reason;
    EXPECT_TRUE(guarded_run("touch canary; rm old.txt; echo done > log", dir, reason)) << reason;
    EXPECT_TRUE(fs::exists(dir / "canary"));
    EXPECT_FALSE(fs::exists(dir / "old.txt"));

    Json policy = sec::default_security_policy();
    policy["allow_system_command_override"] = true;
    sec::save_security_policy(policy);
    write_file(dir / "x" / "file", "x");
    EXPECT_TRUE(guarded_run("touch canary2; rm -rf x", dir, reason));
    EXPECT_TRUE(fs::exists(dir / "canary2"));
    EXPECT_FALSE(fs::exists(dir / "x"));
}
