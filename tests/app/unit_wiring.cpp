// The checks a lower module makes are direct calls into the modules that own them: with nothing registered
// or installed, each answers as the program does (the policy file read, the Python code read on its syntax
// tree, the tool switch of a helper checked).
#include "actions/dispatch/dispatcher.hpp"
#include "actions/dispatch/safety_register.hpp"
#include "python/helpers.hpp"
#include "security/policy.hpp"
#include "security/tool_switch.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace dz::app {
namespace {

TEST(Wiring, ChecksNeedNoInstalling) {
    testing::TempRuntime rt;
    Json policy = security::default_security_policy();
    policy["tool_permissions"]["command"] = false;
    security::save_security_policy(policy);
    python::register_helper(
        "wired_probe", [](const python::HelperCall&) { return OpResult::success("ran"); },
        security::tool_switch("command"));

    struct Case {
        const char* check;
        std::function<std::string()> answer;
        std::string expected;
    } cases[] = {
        {"executor frame: permission",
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
        {"executor frame: type of a typeless action",
         [] {
             return json_str(actions::execute_web_action(Json{{"cmd", "ls"}}), "result");
         },
         "tool blocked by policy: command"},
        {"policy: Python read on its syntax tree",
         [] { return security::analyze_python("import shutil as s\ns.rmtree('D')").reason; },
         "shutil.rmtree is blocked"},
        {"Python helpers: tool switch",
         [] { return python::call_helper("wired_probe", {}).pair.result.get<std::string>(); },
         "tool blocked by policy: command"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.answer(), c.expected) << c.check;
    python::unregister_helper("wired_probe");
}

} // namespace
} // namespace dz::app
