// The permission decision for one action.
#include "python/helpers.hpp"
#include "security/policy.hpp"
#include "security/tool_switch.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

using dz::Json;
namespace sec = dz::security;

namespace {

struct Case {
    const char* name;
    Json policy_changes; // merged into the default policy (tool switches under "tools")
    Json action;
    bool allowed;
    std::string reason;
};

sec::PolicyState state_with(const Json& changes) {
    Json policy = sec::default_security_policy();
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.key() == "tools")
            for (auto t = it->begin(); t != it->end(); ++t)
                policy["tool_permissions"][t.key()] = t.value();
        else
            policy[it.key()] = it.value();
    }
    return sec::PolicyState{policy, false, ""};
}

} // namespace

TEST(ToolPermission, DecisionTable) {
    const Json no_interactive = {{"allow_browser_interactive", false}};
    const Case cases[] = {
        {"shell counts as command",
         {{"tools", {{"command", false}}}},
         {{"type", "Shell "}, {"command", "ls"}},
         false,
         "tool blocked by policy: command"},
        {"cmd counts as command",
         {{"tools", {{"command", false}}}},
         {{"type", "cmd"}, {"cmd", "ls"}},
         false,
         "tool blocked by policy: command"},
        {"multi_skill decided by workflow",
         {{"tools", {{"workflow", false}}}},
         {{"type", "multi_skill"}},
         false,
         "tool blocked by policy: workflow"},
        {"function counts as lib_call",
         {{"tools", {{"lib_call", false}}}},
         {{"type", "function"}, {"lib", "lib_demo"}, {"name", "ping"}},
         false,
         "tool blocked by policy: lib_call"},
        {"use_skill counts as lib_call",
         {{"tools", {{"lib_call", false}}}},
         {{"type", "use_skill"}},
         false,
         "tool blocked by policy: lib_call"},
        {"set_alarm counts as alarm",
         {{"tools", {{"alarm", false}}}},
         {{"type", "set_alarm"}},
         false,
         "tool blocked by policy: alarm"},
        {"run_program counts as run",
         {{"tools", {{"run", false}}}},
         {{"type", "run_program"}},
         false,
         "tool blocked by policy: run"},
        {"task runs python code",
         {{"tools", {{"python", false}}}},
         {{"type", "task"}, {"python_task", "x=1"}},
         false,
         "tool blocked by policy: python"},
        {"type outside the table", {{"tools", {{"command", false}}}}, {{"type", "none"}}, true, ""},
        {"switch on", Json::object(), {{"type", "command"}, {"command", "ls"}}, true, ""},
        {"typeless python",
         {{"tools", {{"python", false}}}},
         {{"python", "print(1)"}},
         false,
         "tool blocked by policy: python"},
        {"typeless lib and name",
         {{"tools", {{"lib_call", false}}}},
         {{"lib", "lib_demo"}, {"name", "ping"}},
         false,
         "tool blocked by policy: lib_call"},
        {"no recognisable key", Json::object(), {{"colour", "red"}}, false, "missing action type"},
        {"not an object", Json::object(), Json::array({1}), false, "missing action type"},
        {"browser off",
         no_interactive,
         {{"type", "browser"}, {"task", "x"}},
         false,
         "interactive browser tool blocked by policy"},
        {"interpreter off",
         no_interactive,
         {{"type", "interpreter"}},
         false,
         "interactive browser tool blocked by policy"},
        {"nested browser step click",
         no_interactive,
         {{"type", "browser_task"},
          {"browser_task", {{"steps", Json::array({{{"action", "request"}}, {{"action", " Click "}}})}}}},
         false,
         "interactive browser step blocked by policy: click"},
        {"only request and extract_links",
         no_interactive,
         {{"type", "browser_task"},
          {"browser_task", {{"steps", Json::array({{{"action", "request"}}, {{"op", "extract_links"}}})}}}},
         true,
         ""},
        {"flat interactive flag",
         no_interactive,
         {{"type", "browser_task"}, {"interactive", true}},
         false,
         "interactive browser steps blocked by policy"},
        {"plain-text step runs the browser agent",
         no_interactive,
         {{"type", "browser_task"}, {"actions", Json::array({"find the cheapest flight"})}},
         false,
         "interactive browser step blocked by policy: browser_use"},
        {"result opening that opens",
         no_interactive,
         {{"type", "browser_task"},
          {"steps", Json::array({{{"operation", "open_result"}, {"open", true}, {"interactive", true}}})}},
         false,
         "interactive browser step blocked by policy: open_result"},
        {"result opening that does not open",
         no_interactive,
         {{"type", "browser_task"},
          {"steps", Json::array({{{"operation", "open_result"}, {"open", true}, {"interactive", "off"}}})}},
         true,
         ""},
        {"browser steps with interactive on",
         Json::object(),
         {{"type", "browser_task"}, {"steps", Json::array({{{"action", "click"}}})}},
         true,
         ""},
        {"environment install off",
         {{"allow_environment_install", false}},
         {{"type", "environment"}, {"environment", {{"operation", "Install_Package"}}}},
         false,
         "environment install blocked by policy"},
        {"environment status allowed",
         {{"allow_environment_install", false}},
         {{"type", "environment"}, {"action", "status"}},
         true,
         ""},
        {"openclaw import off",
         {{"allow_openclaw_skill_import", false}},
         {{"type", "skill"}, {"operation", "import_openclaw_skill"}},
         false,
         "openclaw skill import blocked by policy"},
        {"openclaw nested import off",
         {{"allow_openclaw_skill_import", false}},
         {{"type", "skill"}, {"skill", {{"action", "import_openclaw"}}}},
         false,
         "openclaw skill import blocked by policy"},
        {"skill create with import off",
         {{"allow_openclaw_skill_import", false}},
         {{"type", "skill"}, {"operation", "create"}},
         true,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sec::PolicyState state = state_with(c.policy_changes);
        auto d = sec::check_tool_permission(c.action, state);
        EXPECT_EQ(d.allowed, c.allowed);
        EXPECT_EQ(d.reason, c.reason);
        if (c.reason == "missing action type")
            EXPECT_TRUE(d.policy.empty());
        else
            EXPECT_EQ(d.policy, state.policy);
    }
}

// The policy's own short list types only the keys it knows; an action it cannot type is refused, never
// allowed (the executor frame hands its fuller detection in "type").
TEST(ToolPermission, TypelessActionsTheShortListCannotTypeAreRefused) {
    sec::PolicyState state = state_with({{"tools", {{"command", false}, {"python", false}}}});
    EXPECT_EQ(sec::check_tool_permission(Json{{"cmd", "rm x"}}, state).reason, "missing action type");
    EXPECT_EQ(sec::check_tool_permission(Json{{"command", "rm x"}}, state).reason,
              "tool blocked by policy: command");
    EXPECT_EQ(sec::check_tool_permission(Json{{"python", "import os"}}, state).reason,
              "tool blocked by policy: python");
}

TEST(ToolPermission, RuntimeHelpersFollowTheirToolSwitch) {
    dz::testing::TempRuntime rt;
    Json policy = sec::default_security_policy();
    policy["tool_permissions"]["command"] = false;
    sec::save_security_policy(policy);
    struct {
        const char* helper;
        bool allowed;
    } cases[] = {{"run_shell", false},
                 {"run_shell_session", false},
                 {"run_python_session", true},
                 {"file_action", true},
                 {"provider_health_snapshot", true}};
    for (const auto& c : cases)
        EXPECT_EQ(sec::check_runtime_helper(c.helper).allowed, c.allowed) << c.helper;
    EXPECT_EQ(sec::check_runtime_helper("run_shell").reason, "tool blocked by policy: command");
    EXPECT_EQ(sec::is_tool_allowed("command").reason, "tool blocked by policy: command");
    EXPECT_EQ(sec::is_tool_allowed(" ").reason, "missing action type");

    // A helper offered to Python code, registered with its switch, reads the policy file at each call.
    dz::python::register_helper(
        "switched_probe", [](const dz::python::HelperCall&) { return dz::OpResult::success("ran"); },
        sec::tool_switch("command"));
    EXPECT_EQ(dz::python::call_helper("switched_probe", {}).pair.result, "tool blocked by policy: command");
    policy["tool_permissions"]["command"] = true;
    sec::save_security_policy(policy);
    EXPECT_EQ(dz::python::call_helper("switched_probe", {}).pair.result, "ran");
    dz::python::unregister_helper("switched_probe");
}
