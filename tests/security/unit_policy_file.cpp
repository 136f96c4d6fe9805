// The policy file: defaults, normalisation on read, repair, fail-closed handling of damaged files.
#include "core/json_store.hpp"
#include "core/log.hpp"
#include "security/policy.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

using dz::Json;
using dz::testing::read_file;
using dz::testing::TempRuntime;
using dz::testing::write_file;
namespace sec = dz::security;
namespace fs = std::filesystem;

namespace {

// Counts records among the last 1200 web log entries whose text contains fragment; an empty level
// matches every level, otherwise it must be equal.
int log_count(const std::string& fragment, const std::string& level = "") {
    int n = 0;
    for (const auto& rec : dz::get_web_logs(1200))
        if (rec["text"].get<std::string>().find(fragment) != std::string::npos &&
            (level.empty() || rec["level"] == level))
            ++n;
    return n;
}

// Only used on files the test expects to hold valid JSON.
Json file_json(const fs::path& p) {
    return Json::parse(read_file(p));
}

} // namespace

// The first read creates the file, and the stored copy must equal the returned policy in content,
// key order and formatting.
TEST(PolicyFile, MissingFileIsCreatedWithExactDefaults) {
    TempRuntime rt;
    fs::path file = rt.data / "security_policy.json";
    ASSERT_FALSE(fs::exists(file));
    // Reading a missing file is what writes it: the asserts that follow read it from disk.
    Json policy = sec::get_security_policy();

    // Stored order, not alphabetical; the loop below compares keys by position, so a reordered
    // default fails here.
    const char* expected_tools[] = {"message",
                                    "memory",
                                    "workspace_memory",
                                    "context_memory",
                                    "long_memory",
                                    "workflow",
                                    "batch",
                                    "agent_decision",
                                    "run",
                                    "command",
                                    "python",
                                    "file",
                                    "computer",
                                    "gui_agent",
                                    "download",
                                    "image_search",
                                    "image_generate",
                                    "table",
                                    "office",
                                    "notify",
                                    "mcp",
                                    "alarm",
                                    "browser_task",
                                    "browser",
                                    "interpreter",
                                    "environment",
                                    "skill",
                                    "lib_call",
                                    "schedule",
                                    "calendar",
                                    "esp"};
    Json on_disk = file_json(file);
    EXPECT_EQ(on_disk, policy);
    std::vector<std::string> keys;
    for (auto it = on_disk.begin(); it != on_disk.end(); ++it)
        keys.push_back(it.key());
    // Top-level key order as written to disk.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"tool_permissions", "allow_file_delete", "allow_browser_interactive",
                                        "allow_environment_install", "allow_system_command_override",
                                        "allow_openclaw_skill_import", "quarantine_dir"}));
    // ASSERT rather than EXPECT, so the loop never indexes past the 31 names above.
    ASSERT_EQ(on_disk["tool_permissions"].size(), 31u);
    std::size_t i = 0;
    for (auto it = on_disk["tool_permissions"].begin(); it != on_disk["tool_permissions"].end(); ++it, ++i) {
        EXPECT_EQ(it.key(), expected_tools[i]);
        EXPECT_EQ(it.value(), true);
    }
    // allow_file_delete and allow_system_command_override are the only switches off by default;
    // the other three are on.
    EXPECT_EQ(on_disk["allow_file_delete"], false);
    EXPECT_EQ(on_disk["allow_browser_interactive"], true);
    EXPECT_EQ(on_disk["allow_environment_install"], true);
    EXPECT_EQ(on_disk["allow_system_command_override"], false);
    EXPECT_EQ(on_disk["allow_openclaw_skill_import"], true);
    EXPECT_EQ(on_disk["quarantine_dir"], "quarantine");
    // Indented by 2 like every stored file.
    EXPECT_NE(read_file(file).find("\n  \"tool_permissions\": {\n    \"message\": true"), std::string::npos);
}

TEST(PolicyFile, ReadNormalisesAndRewritesOnlyWhenNeeded) {
    struct Case {
        const char* name;
        std::string content;
        bool rewritten;
        // Traced: "off", "No", " 0 ", "FALSE", 0, [] and null become false, "yes", "enabled" and
        // "true" become true; "[]" as the whole file is replaced by defaults without being called
        // damaged; "teleport" and "colour" are dropped while a missing "python" gets its default
        // true.
        Json expect; // fields of the normalised policy to check (tool names under "tools")
    } cases[] = {
        {"empty list", "[]", true, Json{{"tools", {{"command", true}}}, {"allow_file_delete", false}}},
        {"extra key and unknown tool",
         R"({"tool_permissions": {"command": false, "teleport": true}, "colour": "red"})", true,
         Json{{"tools", {{"command", false}, {"python", true}}}, {"quarantine_dir", "quarantine"}}},
        {"switch texts",
         R"({"tool_permissions": {"python": "off", "file": "No", "run": " 0 ", "mcp": "FALSE", "esp": "yes",
             "alarm": 0, "table": [], "office": "enabled"},
            "allow_file_delete": "true", "allow_browser_interactive": "off", "allow_environment_install": null})",
         true,
         Json{{"tools",
               {{"python", false},
                {"file", false},
                {"run", false},
                {"mcp", false},
                {"esp", true},
                {"alarm", false},
                {"table", false},
                {"office", true}}},
              {"allow_file_delete", true},
              {"allow_browser_interactive", false},
              {"allow_environment_install", false}}},
        {"blank quarantine", R"({"quarantine_dir": "   "})", true, Json{{"quarantine_dir", "quarantine"}}},
        {"trimmed quarantine", R"({"quarantine_dir": "  bin_q  "})", true, Json{{"quarantine_dir", "bin_q"}}},
    };
    // A fresh runtime per case, so a .bak or policy left by one case cannot change the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRuntime rt;
        fs::path file = rt.data / "security_policy.json";
        write_file(file, c.content);
        sec::PolicyState state = sec::load_policy_state();
        EXPECT_FALSE(state.damaged);
        for (auto it = c.expect.begin(); it != c.expect.end(); ++it) {
            if (it.key() == "tools") {
                for (auto t = it->begin(); t != it->end(); ++t)
                    EXPECT_EQ(state.policy["tool_permissions"][t.key()], t.value()) << t.key();
            } else {
                EXPECT_EQ(state.policy[it.key()], it.value()) << it.key();
            }
        }
        // Whatever came in, exactly 7 top-level keys and 31 tools remain.
        EXPECT_EQ(state.policy.size(), 7u);
        EXPECT_EQ(state.policy["tool_permissions"].size(), 31u);
        EXPECT_EQ(file_json(file), state.policy);
        // The .bak appears exactly when the read rewrote the file.
        EXPECT_EQ(fs::exists(rt.data / "security_policy.json.bak"), c.rewritten);
    }

    // A file that already is normal is left alone.
    TempRuntime rt;
    fs::path file = rt.data / "security_policy.json";
    Json normal = sec::default_security_policy();
    normal["tool_permissions"]["command"] = false;
    // A UTF-8 byte order mark in front of the pretty-printed normal form does not count as a
    // difference, so nothing is rewritten.
    write_file(file, "\xEF\xBB\xBF" + dz::pretty_json(normal));
    EXPECT_EQ(sec::get_security_policy(), normal);
    EXPECT_FALSE(fs::exists(rt.data / "security_policy.json.bak"));
}

// No cached copy outlives a check: a file edited by hand between two checks decides the second
// one.
TEST(PolicyFile, HandEditTakesEffectWithTheNextCheck) {
    TempRuntime rt;
    Json action = {{"type", "command"}, {"command", "ls"}};
    EXPECT_TRUE(sec::check_tool_permission(action).allowed);
    Json off = sec::default_security_policy();
    off["tool_permissions"]["command"] = false;
    // dump(2) matches the stored indentation, though any readable content would be taken.
    write_file(rt.data / "security_policy.json", off.dump(2));
    auto d = sec::check_tool_permission(action);
    EXPECT_FALSE(d.allowed);
    EXPECT_EQ(d.reason, "tool blocked by policy: command");
    // The decision carries the policy it was made with.
    EXPECT_EQ(d.policy["tool_permissions"]["command"], false);
}

// A torn or garbled policy file with no readable copy must not fall back to the (wider) defaults.
TEST(PolicyFile, DamagedFileWithoutBackupFailsClosed) {
    // Each case is a file that cannot be read as JSON and has no .bak to fall back on.
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"torn write", R"({"tool_permissions": {"command": false, "python": fal)"},
        {"cut to nothing", ""},
        {"garbage bytes", "\x01\x02\xff{{"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRuntime rt;
        fs::path file = rt.data / "security_policy.json";
        write_file(file, c.content);

        // "task" and "unknown_tool" are refused like the real tools; rfind with position 0 checks
        // that the reason starts with the damage prefix.
        for (const char* type : {"command", "python", "file", "workflow", "task", "unknown_tool"}) {
            auto d = sec::check_tool_permission(Json{{"type", type}, {"command", "ls"}});
            EXPECT_FALSE(d.allowed) << type;
            EXPECT_EQ(d.reason.rfind("security policy file is damaged: ", 0), 0u) << d.reason;
        }
        // "message" and "none" still pass while the file is damaged.
        EXPECT_TRUE(sec::check_tool_permission(Json{{"type", "message"}, {"message", "hi"}}).allowed);
        EXPECT_TRUE(sec::check_tool_permission(Json{{"type", "none"}}).allowed);
        // Helpers reached outside the dispatcher are closed too, and so is every permission.
        EXPECT_FALSE(sec::check_runtime_helper("run_shell").allowed);
        EXPECT_FALSE(sec::is_delete_allowed());
        EXPECT_FALSE(sec::is_environment_install_allowed());
        // Quarantine is refused too, so no file is moved on a policy that cannot be read.
        EXPECT_FALSE(sec::move_to_quarantine(rt.write("work/x.txt", "x")).ok);

        // The damaged file stays for the user to fix; it is reported once at ERROR, not per check.
        EXPECT_EQ(read_file(file), c.content);
        // Every check above reads the damaged file again, yet only one ERROR record is written.
        EXPECT_EQ(log_count("security policy file is damaged", "ERROR"), 1);

        // Saving a policy fixes it.
        auto set = sec::set_security_policy(Json{{"tool_permissions", {{"python", false}}}});
        EXPECT_TRUE(set.ok);
        EXPECT_EQ(set.message, "security policy updated");
        EXPECT_TRUE(sec::check_tool_permission(Json{{"type", "command"}, {"command", "ls"}}).allowed);
        EXPECT_EQ(sec::check_tool_permission(Json{{"type", "python"}, {"code", "1"}}).reason,
                  "tool blocked by policy: python");
    }
}

// A .bak that parses takes the place of a torn file and of a whitespace-only one, and the main
// file is rewritten from it.
TEST(PolicyFile, DamagedFileIsRepairedFromReadableBackup) {
    for (std::string damaged : {std::string(R"({"tool_permissions": {"comm)"), std::string("  \n")}) {
        SCOPED_TRACE(damaged);
        TempRuntime rt;
        fs::path file = rt.data / "security_policy.json";
        Json previous = sec::default_security_policy();
        previous["tool_permissions"]["command"] = false;
        write_file(rt.data / "security_policy.json.bak", previous.dump(2));
        write_file(file, damaged);

        sec::PolicyState state = sec::load_policy_state();
        EXPECT_FALSE(state.damaged);
        EXPECT_EQ(state.policy, previous);
        EXPECT_EQ(file_json(file), previous);
        // The action type "shell" is checked against the "command" permission, which the restored
        // copy turned off.
        EXPECT_EQ(sec::check_tool_permission(Json{{"type", "shell"}, {"command", "ls"}}).reason,
                  "tool blocked by policy: command");
        // python stays allowed because the backup changed only command.
        EXPECT_TRUE(sec::check_tool_permission(Json{{"type", "python"}, {"code", "1"}}).allowed);
    }
}

// Builds the summary from a policy passed in, so no runtime or file is needed.
TEST(PolicyFile, SummaryRecord) {
    Json policy = sec::default_security_policy();
    policy["tool_permissions"]["python"] = false;
    policy["tool_permissions"]["command"] = false;
    policy["allow_system_command_override"] = true;
    Json s = sec::summarize_security_policy(policy);
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it)
        keys.push_back(it.key());
    // allow_system_command_override is set above but has no key in the summary.
    EXPECT_EQ(keys, (std::vector<std::string>{"enabled_count", "disabled_count", "enabled_tools",
                                              "disabled_tools", "allow_file_delete",
                                              "allow_browser_interactive", "allow_environment_install",
                                              "allow_openclaw_skill_import", "quarantine_dir"}));
    // 31 tools with 2 switched off leaves 29.
    EXPECT_EQ(s["enabled_count"], 29);
    EXPECT_EQ(s["disabled_count"], 2);
    // The summary lists are sorted by name, unlike the stored order that starts with "message":
    // agent_decision comes first and workspace_memory last.
    EXPECT_EQ(s["disabled_tools"], Json::array({"command", "python"}));
    EXPECT_EQ(s["enabled_tools"][0], "agent_decision");
    EXPECT_EQ(s["enabled_tools"].back(), "workspace_memory");
}
