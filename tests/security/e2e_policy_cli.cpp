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
