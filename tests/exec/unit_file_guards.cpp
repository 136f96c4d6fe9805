/*
 * Tests the guards around the file tool. Listed secret files are refused for every op under any
 * name that reaches them: a backup suffix, a relative name, a symbolic or hard link. The plugin
 * folder cannot be written, and paths holding a NUL are refused. Deletion waits for
 * security_policy.json to allow it and then moves things into a quarantine folder under
 * timestamped names that never collide. Protected folders, the quarantine and their ancestors
 * cannot be deleted. open hands the path to an opener program. allow_delete writes the policy the
 * delete tests depend on, and the FileOpen fixture clears any opener override after each test.
 */
#include "core/clock.hpp"
#include "core/text.hpp"
#include "exec/file_actions.hpp"
#include "platform/opener.hpp"
#include "platform/recording_program.hpp"
#include "security/policy.hpp"
#include "support/temp_runtime.hpp"

#include <ctime>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using dz::Json;
using dz::exec::execute_file_action_runtime;
using dz::testing::read_file;
using dz::testing::TempRuntime;
using dz::testing::write_file;

namespace {

void allow_delete(const TempRuntime& rt, bool allowed, const std::string& quarantine = "quarantine") {
    // The quarantine path is given relative: the delete tests show "quarantine" ending up under
    // the work folder, and "outputs/trash" as work/outputs/trash.
    write_file(rt.data / "security_policy.json",
               Json{{"allow_file_delete", allowed}, {"quarantine_dir", quarantine}}.dump(2));
}

TEST(FileSecrets, SecretFilesCannotBeReadOrChangedThroughFileActions) {
    TempRuntime rt;
    std::vector<fs::path> secrets = {rt.base / "apikey.json", rt.base / "GroqAPIkey.txt"};
    for (auto name :
         {"security_policy.json", "web_security.json", "telegram_remote.json", "remote_channels.json",
          "mcp_servers.json", "esp_devices.json", "apikey.json", "GroqAPIkey.txt", "runtime_paths.json"})
        secrets.push_back(rt.data / name);
    allow_delete(rt, true);               // deletion itself is allowed: only the secret rule may stop it
    dz::security::load_security_policy(); // settles the file in its normal form before it is compared
    const std::string policy_text = read_file(rt.data / "security_policy.json");

    for (const auto& secret : secrets) {
        const bool is_policy = secret.filename() == "security_policy.json";
        // Each secret other than the policy gets key-like content, so an answer that leaked it
        // would contain "sk-live". The policy keeps its settled text, so the delete permission
        // stays in force.
        const std::string original = is_policy ? policy_text : "{\"api_key\": \"sk-live-123\"}";
        if (!is_policy) write_file(secret, original);
        for (const char* op : {"read", "write", "append", "replace", "delete", "open", "mkdir"}) {
            SCOPED_TRACE(secret.string() + " " + op);
            // One action carries the fields every op needs, so each op is refused for the secret
            // itself and not for a missing field.
            Json action = {
                {"op", op}, {"path", secret.string()}, {"content", "{}"}, {"old", "sk"}, {"new", "x"}};
            auto r = execute_file_action_runtime(action, true);
            EXPECT_FALSE(r.ok);
            ASSERT_TRUE(r.result.is_string());
            // The refusal must say "refused", must not echo the file's content, and must leave the
            // bytes untouched.
            EXPECT_NE(r.result.get<std::string>().find("refused"), std::string::npos) << r.result;
            EXPECT_EQ(r.result.get<std::string>().find("sk-live"), std::string::npos);
            EXPECT_EQ(read_file(secret), original);
        }
        // Whether it is there is not a secret.
        EXPECT_TRUE(execute_file_action_runtime({{"op", "exists"}, {"path", secret.string()}}, false).ok);
    }
}

TEST(FileSecrets, ThePluginFolderCannotBeWritten) {
    // A library dropped there would be loaded into the agent on its next Python run or web start.
    TempRuntime rt;
    const fs::path plugins = rt.base / "plugins";
    fs::create_directories(plugins);
    // DOZUDE_PLUGIN_DIR names the guarded folder for the loop only. It is removed before the last
    // check, so a write outside that folder still succeeds.
    setenv("DOZUDE_PLUGIN_DIR", plugins.c_str(), 1);
    for (const char* op : {"write", "append", "mkdir", "delete"}) {
        auto r = execute_file_action_runtime(
            {{"op", op}, {"path", (plugins / "libdozude_python.so").string()}, {"content", "x"}}, false);
        EXPECT_FALSE(r.ok) << op;
        EXPECT_NE(r.result.get<std::string>().find("refused"), std::string::npos) << op << r.result;
    }
    unsetenv("DOZUDE_PLUGIN_DIR");
    EXPECT_FALSE(fs::exists(plugins / "libdozude_python.so"));
    EXPECT_TRUE(execute_file_action_runtime(
                    {{"op", "write"}, {"path", (rt.base / "x.txt").string()}, {"content", "x"}}, false)
                    .ok);
}

TEST(FileNames, ANameHoldingANulIsRefused) {
    // The file system would see only the text before the NUL, so the answer would name another file.
    TempRuntime rt;
    // std::string(1, '\0') is needed because a NUL inside a string literal would end the text
    // there.
    const std::string name = (rt.work / "outputs" / "report.txt").string() + std::string(1, '\0') + ".sh";
    for (const char* op : {"write", "append", "mkdir", "read", "delete"}) {
        auto r = execute_file_action_runtime({{"op", op}, {"path", name}, {"content", "x"}}, false);
        EXPECT_FALSE(r.ok) << op;
        EXPECT_EQ(r.result, "path contains a NUL character") << op;
    }
    // The part before the NUL must not have been created by any of the ops.
    EXPECT_FALSE(fs::exists(rt.work / "outputs" / "report.txt"));
}

TEST(FileSecrets, OtherNamesForASecretFileAreRefusedToo) {
    TempRuntime rt;
    write_file(rt.base / "apikey.json", "{\"k\": \"sk-1\"}");
    write_file(rt.base / "apikey.json.bak", "{\"k\": \"sk-0\"}");
    write_file(rt.data / "telegram_remote.json", "{\"token\": \"t\"}");
    // innocent.txt is a symbolic link to the token file, and copy.json a hard link sharing
    // apikey.json's data, so only the file they reach marks them as secret.
    fs::create_symlink(rt.data / "telegram_remote.json", rt.base / "innocent.txt");
    fs::create_hard_link(rt.base / "apikey.json", rt.home / "copy.json");

    struct Case {
        std::string path;
        bool refused;
    };
    const std::vector<Case> cases = {
        {(rt.base / "apikey.json.bak").string(), true},
        {"apikey.json", true},                         // placed beside the executable
        {"assistant_data/telegram_remote.json", true}, // placed in the data directory
        {"innocent.txt", true},                        // a symbolic link to a secret
        {(rt.home / "copy.json").string(), true},      // a hard link to a secret
        {"assistant_data/cameras.json", false},        // ordinary configuration
        {"my_apikey.json", false},                     // only a similar name
    };
    // These ordinary files exist so that the two cases that are not refused can actually be read.
    write_file(rt.data / "cameras.json", "[]");
    write_file(rt.base / "my_apikey.json", "x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = execute_file_action_runtime({{"op", "read"}, {"path", c.path}}, false);
        if (c.refused) {
            EXPECT_FALSE(r.ok);
            // text_form lets the check find "refused" whether the answer came back as plain text
            // or as a record.
            EXPECT_NE(dz::text_form(r.result).find("refused"), std::string::npos) << r.result;
        } else {
            EXPECT_TRUE(r.ok) << r.result;
        }
    }
    // Writing through the link must not reach the token file either.
    auto w =
        execute_file_action_runtime({{"op", "write"}, {"path", "innocent.txt"}, {"content", "x"}}, false);
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(read_file(rt.data / "telegram_remote.json"), "{\"token\": \"t\"}");
}

// Formats an epoch time as local YYYYMMDD_HHMMSS, dropping the fraction, to rebuild the prefix of
// quarantine names.
std::string stamp_of(double epoch) {
    std::time_t t = static_cast<std::time_t>(epoch);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

TEST(FileDelete, IsRefusedUntilThePolicyAllowsIt) {
    TempRuntime rt;
    fs::path f = rt.write("outputs_x.txt", "keep me");
    // The first pass has no policy file, so deletion is blocked by default. The second pass writes
    // allow_file_delete false explicitly. Both give the same message and keep the file.
    for (bool with_file : {false, true}) {
        if (with_file) allow_delete(rt, false);
        auto r = execute_file_action_runtime({{"op", "delete"}, {"path", f.string()}}, false);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.result, "file delete is blocked by policy; enable it in advanced settings first");
        EXPECT_EQ(read_file(f), "keep me");
    }
}

TEST(FileDelete, MovesIntoTheQuarantineAndNeverOverwritesThere) {
    TempRuntime rt;
    // A manual clock fixes the time, so the stamp is known in advance and both deletes fall in the
    // same second. The .25 fraction is dropped by the stamp.
    auto clock = std::make_shared<dz::ManualClock>(1767225600.0 + 0.25);
    dz::set_clock(clock);
    allow_delete(rt, true);
    const fs::path q = rt.work / "quarantine";
    const std::string stamp = stamp_of(clock->epoch_seconds());

    fs::path f = rt.write(rt.work / "outputs/report.txt", "first");
    auto r1 = execute_file_action_runtime({{"op", "delete"}, {"path", "outputs/report.txt"}}, true);
    ASSERT_TRUE(r1.ok) << r1.result;
    const fs::path dest1 = q / (stamp + "_report.txt");
    EXPECT_EQ(r1.result["quarantined_to"], dest1.string());
    EXPECT_EQ(r1.result["exists"], false);
    EXPECT_EQ(r1.result["message"], "moved to quarantine: " + dest1.string());
    EXPECT_FALSE(fs::exists(f));
    EXPECT_EQ(read_file(dest1), "first");

    // The same name again within the same second.
    rt.write(rt.work / "outputs/report.txt", "second");
    auto r2 = execute_file_action_runtime({{"op", "delete"}, {"path", "outputs/report.txt"}}, false);
    ASSERT_TRUE(r2.ok) << r2.result;
    // A name already taken in the quarantine gets _1_ between the stamp and the name, and the
    // first copy keeps "first".
    const fs::path dest2 = q / (stamp + "_1_report.txt");
    EXPECT_EQ(r2.result, "moved to quarantine: " + dest2.string());
    EXPECT_EQ(read_file(dest1), "first");
    EXPECT_EQ(read_file(dest2), "second");

    // A folder moves whole.
    rt.write(rt.work / "outputs/proj/a/b.txt", "deep");
    auto r3 = execute_file_action_runtime({{"op", "delete"}, {"path", "outputs/proj"}}, false);
    ASSERT_TRUE(r3.ok) << r3.result;
    // A folder keeps its whole tree inside the quarantine under the stamped folder name.
    EXPECT_EQ(read_file(q / (stamp + "_proj") / "a/b.txt"), "deep");
    EXPECT_FALSE(fs::exists(rt.work / "outputs/proj"));

    auto missing = execute_file_action_runtime({{"op", "delete"}, {"path", "outputs/none.txt"}}, false);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.result, "path not found");
    // The global clock is reset so later tests use the normal time again.
    dz::set_clock(nullptr);
}

TEST(FileDelete, RefusesRootsTheQuarantineAndTheirAncestors) {
    TempRuntime rt;
    allow_delete(rt, true, "outputs/trash");
    fs::create_directories(rt.home / "Documents");
    fs::create_directories(rt.home / "Desktop");
    fs::create_directories(rt.work / "outputs/trash");
    fs::create_directories(rt.base / "keep");
    fs::create_symlink(rt.data, rt.base / "keep/data-link");

    // Refused targets include the runtime roots and named home folders. They also include the
    // quarantine and the folder holding it, forms with a trailing slash or "..", and a symbolic
    // link to the data folder. Each answer must contain "cannot delete".
    const std::vector<std::string> refused = {
        rt.base.string(),
        rt.data.string(),
        rt.work.string(),
        rt.home.string(),
        (rt.home / "Documents").string(),
        (rt.home / "Desktop/").string(),
        "outputs/trash", // the quarantine named by the policy
        "outputs",       // holds the quarantine
        ".",             // placed as the program directory
        "assistant_data/../",
        "keep/data-link",
    };
    for (const auto& p : refused) {
        SCOPED_TRACE(p);
        auto r = execute_file_action_runtime({{"op", "delete"}, {"path", p}}, false);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(dz::text_form(r.result).find("cannot delete"), std::string::npos) << r.result;
    }
    // After every refusal, the data folder, the quarantine, the link itself and Documents must all
    // still be there.
    EXPECT_TRUE(fs::is_directory(rt.data));
    EXPECT_TRUE(fs::is_directory(rt.work / "outputs/trash"));
    EXPECT_TRUE(fs::is_symlink(rt.base / "keep/data-link"));
    EXPECT_TRUE(fs::is_directory(rt.home / "Documents"));
}

class FileOpen : public ::testing::Test {
  protected:
    // The opener override is cleared after each test so a broken path set in one test does not
    // reach the next.
    void TearDown() override { dz::platform::set_opener_program(""); }
    TempRuntime rt;
};

TEST_F(FileOpen, OpensWithTheDefaultHandler) {
    dz::testing::RecordingProgram opener(rt.root / "bin", "xdg-open");
    dz::testing::PathPrefix path(rt.root / "bin");
    // A name holding "; rm -rf ~" checks that the path reaches the opener as exactly one argument.
    // The file must still exist afterwards.
    fs::path f = rt.write(rt.home / "Desktop/plan; rm -rf ~.txt", "x");

    auto r = execute_file_action_runtime({{"op", "open"}, {"path", f.string()}}, false);
    ASSERT_TRUE(r.ok) << r.result;
    EXPECT_EQ(r.result, "opened: " + f.string());
    // wait() yields the arguments the recorded program was started with, or nothing if it never
    // ran.
    auto got = opener.wait();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, std::vector<std::string>{f.string()});
    EXPECT_TRUE(fs::exists(f));

    auto missing = execute_file_action_runtime({{"op", "open"}, {"path", "outputs/none.pdf"}}, false);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.result, "path not found");

    // With the opener pointed at a missing program, the answer names that exact path.
    dz::platform::set_opener_program((rt.root / "no-such-opener").string());
    auto broken = execute_file_action_runtime({{"op", "open"}, {"path", f.string()}}, false);
    EXPECT_FALSE(broken.ok);
    EXPECT_EQ(broken.result, "program not found: " + (rt.root / "no-such-opener").string());
}

} // namespace
