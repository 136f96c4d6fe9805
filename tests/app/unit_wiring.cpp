// The program's wiring (app/wiring.cpp, installed by register_safety_wiring) reaches every check a lower
// module makes through its hooks: without it each of these answers differently (refused, or judged on
// less than the program knows).
#include "actions/dispatch/registry.hpp"
#include "app/registration.hpp"
#include "python/helpers.hpp"
#include "security/policy.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace dz::app {
namespace {

TEST(Wiring, LowerModulesReachTheChecksAboveThem) {
    testing::TempRuntime rt;
    Json policy = security::default_security_policy();
    policy["tool_permissions"]["command"] = false;
    security::save_security_policy(policy);
    register_safety_wiring();

    struct Case {
        const char* hook;
        std::function<std::string()> answer;
        std::string expected;
    } cases[] = {
        {"executor frame: permission gate",
         [] {
             return actions::check_permission(Json{{"type", "command"}, {"command", "ls"}}, "command").reason;
         },
         "tool blocked by policy: command"},
        {"executor frame: repeat guard",
         [] {
             const actions::GateDecision d =
                 actions::check_repeat_guard(Json{{"type", "message"}, {"message", "hi"}}, "message");
             return d.allowed ? std::string("allowed") : d.reason;
         },
         "allowed"},
        {"policy: type of a typeless action",
         [] {
             return security::check_tool_permission(Json{{"cmd", "ls"}}).reason;
         },
         "tool blocked by policy: command"},
        {"policy: Python read on its syntax tree",
         [] { return security::analyze_python("import shutil as s\ns.rmtree('D')").reason; },
         "shutil.rmtree is blocked"},
        {"Python helpers: tool switch", [] { return python::check_tool("command").second; },
         "tool blocked by policy: command"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.answer(), c.expected) << c.hook;
}

} // namespace
} // namespace dz::app
