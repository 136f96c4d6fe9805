// The safety checks installed by the program's safety wiring in the real dispatcher frame: policy refusals,
// the repeat guard with masked log lines, the agent-state fields and the writable-path rule.
#include "actions/dispatch/dispatcher.hpp"
#include "actions/dispatch/registry.hpp"
#include "actions/dispatch/repeat_guard.hpp"
#include "actions/dispatch/safety_register.hpp"
#include "core/clock.hpp"
#include "core/context_store.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "security/policy.hpp"
#include "support/temp_runtime.hpp"
#include "tasks/task_store.hpp"

#include <gtest/gtest.h>

using dz::Json;
using dz::OpResult;
namespace actions = dz::actions;
namespace sec = dz::security;

namespace {

std::vector<std::string> log_lines(const std::string& fragment) {
    std::vector<std::string> out;
    for (const auto& rec : dz::get_web_logs(1200)) {
        std::string text = rec["text"].get<std::string>();
        if (text.find(fragment) != std::string::npos) out.push_back(text);
    }
    return out;
}

struct SafetyGates : ::testing::Test {
    dz::testing::TempRuntime rt;
    std::shared_ptr<dz::ManualClock> clock = std::make_shared<dz::ManualClock>();
    std::vector<std::string> ran; // commands the fake handlers ran

    void SetUp() override {
        dz::set_clock(clock);
        actions::clear_action_handlers();
        actions::reset_action_guard();
        actions::register_safety(); // the guard's fields of the agent-state snapshot
        dz::tasks::start_agent_task("test request", "web", "web_chat");
        for (const char* type : {"command", "python"})
            actions::register_action_handler(type, [this](const actions::HandlerCall& call) {
                ran.push_back(call.type + ":" + dz::json_str(call.action, "command"));
                return OpResult::success("done");
            });
    }
    void TearDown() override {
        actions::clear_action_handlers();
        actions::reset_action_guard();
        dz::set_clock(nullptr);
    }
    void set_switch(const std::string& tool, bool on) {
        Json policy = sec::get_security_policy();
        policy["tool_permissions"][tool] = on;
        sec::save_security_policy(policy);
    }
};

} // namespace

TEST_F(SafetyGates, PolicyRefusalEndsTheFrameBeforeGuardAndHandler) {
    set_switch("command", false);
    Json result = actions::execute_web_action(Json{{"type", "shell"}, {"command", "ls"}});
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["result"], "tool blocked by policy: command");
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(log_lines("[SECURITY_POLICY][web] tool blocked by policy: command").size(), 1u);
    EXPECT_EQ(dz::load_context_store()["events"].back()["event_type"], "security_policy");
    EXPECT_EQ(dz::load_context_store()["events"].back()["text"], "tool blocked by policy: command");
    EXPECT_EQ(actions::get_action_guard_snapshot()["tracked"], 0); // never reached the guard

    // A batch whose middle action is refused still runs the others.
    Json results = actions::execute_actions_for_web(
        Json{{"type", "batch"},
             {"actions", Json::array({{{"type", "python"}, {"code", "print(1)"}},
                                      {{"type", "cmd"}, {"cmd", "pwd"}},
                                      {{"type", "python"}, {"code", "print(2)"}}})}});
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0]["ok"], true);
    EXPECT_EQ(results[1],
              (Json{{"type", "command"}, {"ok", false}, {"result", "tool blocked by policy: command"}}));
    EXPECT_EQ(results[2]["ok"], true);
    EXPECT_EQ(ran.size(), 2u);
    bool traced = false;
    for (const auto& t : dz::tasks::load_agent_task_store()["current"].value("trace", Json::array()))
        if (t["summary"] == "已阻擋" && t["status"] == "error") traced = true;
    EXPECT_TRUE(traced);

    // An action written without a type is judged under the type the frame gives it, so a key the policy's
    // own short list does not know ("cmd") cannot slip past the switch.
    Json typeless = actions::execute_web_action(Json{{"cmd", "pwd"}});
    EXPECT_EQ(typeless["result"], "tool blocked by policy: command");
    EXPECT_EQ(ran.size(), 2u);

    // Edited by hand, the switch applies to the very next action.
    set_switch("command", true);
    EXPECT_EQ(actions::execute_web_action(Json{{"type", "shell"}, {"command", "ls"}})["ok"], true);
}

TEST_F(SafetyGates, FourthRepeatIsRefusedAndItsLogLineCarriesNoSecret) {
    const std::string secret = "sk-abcdefghijklmnopqrstuvwx";
    Json action = {{"type", "command"},
                   {"command", "curl -H 'Authorization: Bearer " + secret + "' http://127.0.0.1:9/x"},
                   {"cwd", rt.work.string()}};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(actions::execute_web_action(action)["ok"], true) << i;
    Json refused = actions::execute_web_action(action);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["result"], "action blocked by guard: repeated 4 times within 90s");
    EXPECT_EQ(refused["guard"]["count"], 4);
    EXPECT_EQ(refused["guard"]["limit"], 3);
    EXPECT_EQ(refused["guard"]["window_sec"], 90);
    EXPECT_EQ(ran.size(), 3u);

    auto lines = log_lines("[ACTION_GUARD][web] action blocked by guard: repeated 4 times within 90s | ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find(secret), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("curl -H"), std::string::npos);
    Json event = dz::load_context_store()["events"].back();
    EXPECT_EQ(event["event_type"], "action_guard");
    EXPECT_EQ(dz::compact_json(event).find(secret), std::string::npos);

    Json runtime = dz::tasks::get_agent_state_snapshot()["runtime"];
    EXPECT_EQ(runtime["action_guard_tracked"], 3);
    EXPECT_EQ(runtime["action_guard_limit"], 3);

    clock->advance(91);
    EXPECT_EQ(actions::execute_web_action(action)["ok"], true);
}

TEST_F(SafetyGates, WritablePathRuleUsesThePolicyRule) {
    // /opt is a system folder for the policy; the core's own fallback list does not name it.
    auto r = dz::resolve_user_writable_path(Json("/opt/tool/out.txt"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "path points to a protected system location");
    EXPECT_TRUE(dz::resolve_user_writable_path(Json("outputs/report.txt")).ok);
}
