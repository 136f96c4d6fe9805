// The built program applies the policy file and the repeat guard to command-line actions.
#include "security/policy.hpp"
#include "support/binary_runner.hpp"

#include <gtest/gtest.h>

using dz::Json;
using dz::testing::run_dozude;
using dz::testing::TempRuntime;
using dz::testing::write_file;

TEST(PolicyCliE2E, SwitchedOffToolsAndRepeatsAreRefused) {
    TempRuntime rt;
    write_file(rt.data / "security_policy.json", R"({"tool_permissions": {"command": false}})");
    auto run = run_dozude(rt, {"--cli-action-json", R"({"type": "shell", "command": "touch canary"})"});
    ASSERT_TRUE(run.doc) << run.out << run.err;
    EXPECT_EQ((*run.doc)["results"][0]["result"], "tool blocked by policy: command");
    EXPECT_FALSE(std::filesystem::exists(rt.base / "canary"));
    // The file was normalised on the way.
    Json stored = Json::parse(dz::testing::read_file(rt.data / "security_policy.json"));
    EXPECT_EQ(stored["tool_permissions"].size(), 31u);
    EXPECT_EQ(stored["tool_permissions"]["command"], false);

    // Four identical environment checks in one run: the fourth is refused by the guard.
    Json note = {{"type", "environment"}, {"operation", "status"}};
    auto repeated = run_dozude(rt, {"--cli-action-json", Json::array({note, note, note, note}).dump()});
    ASSERT_TRUE(repeated.doc) << repeated.out << repeated.err;
    const Json& results = (*repeated.doc)["results"];
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[3]["result"], "action blocked by guard: repeated 4 times within 90s");
    EXPECT_EQ(results[3]["guard"]["count"], 4);
}

TEST(PolicyCliE2E, TheProgramSeesThroughSpellingsOfADeletion) {
    // The program's own wiring: the command analysis on the words, the Python analysis on the syntax tree
    // read by the interpreter plugin, and launches judged on their argument vector.
    TempRuntime rt;
    const auto victim = rt.base / "D";
    write_file(victim / "keep.txt", "keep me");
    const std::string d = victim.string();
    Json actions = Json::array({
        {{"type", "command"}, {"command", "r''m -rf D"}},
        {{"type", "command"}, {"command", "x=rm; $x -rf D"}},
        {{"type", "python"}, {"code", "import shutil as s\ns.rmtree('" + d + "')"}},
        {{"type", "python"}, {"code", "import subprocess as sp\nsp.run(['rm', '-rf', '" + d + "'])"}},
        {{"type", "run"}, {"program", "sh"}, {"args", Json::array({"-c", "r''m -rf " + d})}},
        {{"type", "python"},
         {"code", "import subprocess\nresult = subprocess.run(['ls'], capture_output=True).returncode"}},
    });
    auto run = run_dozude(rt, {"--cli-action-json", actions.dump()});
    ASSERT_TRUE(run.doc) << run.out << run.err;
    const Json& results = (*run.doc)["results"];
    ASSERT_EQ(results.size(), 6u) << run.doc->dump();
    const char* reasons[] = {"recursive or forced rm is blocked",
                             "program name computed at run time is blocked", "shutil.rmtree is blocked",
                             "recursive or forced rm is blocked"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(results[i]["ok"], false) << results[i].dump();
        EXPECT_NE(results[i].dump().find(reasons[i]), std::string::npos) << results[i].dump();
    }
    EXPECT_EQ(results[4]["ok"], false) << results[4].dump();
    EXPECT_NE(results[4].dump().find("recursive or forced rm is blocked"), std::string::npos)
        << results[4].dump();
    EXPECT_EQ(results[5]["ok"], true) << results[5].dump();
    EXPECT_EQ(results[5]["result"], "0");
    EXPECT_TRUE(std::filesystem::exists(victim / "keep.txt"));
}
