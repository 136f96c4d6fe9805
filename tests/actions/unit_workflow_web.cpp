// Workflow actions through the web-side executor: the registered handlers, nesting through the web proxy,
// and a stop between steps.
#include "actions/dispatch/dispatcher.hpp"
#include "actions/dispatch/registry.hpp"
#include "actions/dispatch/repeat_guard.hpp"
#include "actions/workflow/workflow_register.hpp"
#include "support/temp_runtime.hpp"
#include "tasks/task_store.hpp"

#include <gtest/gtest.h>

using dz::Json;

namespace {

// Each test gets a fresh runtime, the registered workflow runner, and a "probe" handler that
// records every action it receives and builds its answer from the action's own fields.
struct WebRunner : ::testing::Test {
    dz::testing::TempRuntime rt;
    std::vector<Json> seen; // actions that reached the "probe" handler

    void SetUp() override {
        // Clears the repeat-guard state before registering anything, so that actions from an
        // earlier test do not carry over into this one.
        dz::actions::reset_action_guard();
        dz::actions::register_workflow_runner();
        dz::actions::register_raw_action_handler(
            "probe", [this](const Json& action, const std::string& type) {
                seen.push_back(action);
                // A probe carrying "stop": true requests a stop of the current task from inside
                // the handler, which lands the stop between this step and the next.
                if (action.value("stop", false)) dz::tasks::request_current_task_stop("user_stop");
                // "ok" is the negation of the action's "fail" flag, and "data" echoes
                // "reply_data", or null when it is absent.
                return Json{{"type", type},
                            {"ok", !action.value("fail", false)},
                            {"result", "probed"},
                            {"data", action.value("reply_data", Json())}};
            });
    }
    // The handler captures this, so it is removed before the fixture is destroyed.
    void TearDown() override { dz::actions::unregister_action_handler("probe"); }
};

} // namespace

// Each case gives a container action, the expected ok flag, the result text, and the step count
// reported in data.executed.
TEST_F(WebRunner, ContainerTypesAnswerOneResultWithTheRunAsData) {
    struct Case {
        const char* action;
        bool ok;
        const char* text;
        int executed;
    } cases[] = {
        {R"({"type": "multi_skill", "steps": ["hello", {"type": "probe"}]})", true, "executed 2 step(s)", 2},
        {R"({"type": "workflow", "workflow": {"name": "w", "steps": [{"type": "probe", "fail": true}, "never"]}})",
         false, "workflow stopped because a step failed", 1},
        {R"({"type": "agent_decision", "decision": {"branches": [{"if": {"path": "time.hour", "op": ">=", "value": 0},
             "then": [{"type": "probe"}]}], "default": ["not reached"]}})",
         true, "executed 1 step(s)", 1},
        {R"({"type": "agent_decision", "decision": {"branches": [{"if": {"path": "time.hour", "op": "<", "value": 0},
             "then": [{"type": "probe"}]}], "default": ["default"]}})",
         true, "executed 1 step(s)", 1},
        {R"({"type": "workflow", "workflow": "nonsense"})", false, "invalid workflow payload", 0},
    };
    for (const auto& c : cases) {
        Json answer = dz::actions::execute_web_action(Json::parse(c.action));
        ASSERT_TRUE(answer.is_object()) << c.action;
        EXPECT_EQ(answer["ok"], c.ok) << c.action;
        EXPECT_EQ(answer["result"], c.text) << c.action;
        EXPECT_EQ(answer["data"]["executed"], c.executed) << c.action;
    }
    // Probes ran in only three cases: the multi-skill one, the failing workflow whose "never" step
    // is skipped, and the true branch; the false branch runs the plain string default and the
    // invalid payload runs nothing, so 1+1+1 = 3.
    EXPECT_EQ(seen.size(), 3u);
    // Outside any task the runs leave the task store alone.
    EXPECT_TRUE(dz::tasks::load_agent_task_store()["current"].empty());
}

// The probes arrive in the order outer a, inner a, inner ref, outer ref, the failing decision
// probe, then the last step, which fixes the seen indexes checked below.
TEST_F(WebRunner, NestedContainersRunThroughTheProxyWithTheirOwnReferences) {
    Json answer = dz::actions::execute_web_action(Json::parse(R"({"type": "workflow", "workflow": {"steps": [
        {"id": "a", "type": "probe", "reply_data": {"n": 1}},
        {"id": "inner", "type": "multi_skill", "steps": [
            {"id": "a", "type": "probe", "reply_data": {"n": 2}},
            {"type": "probe", "got": "{{a.data.n}}"}]},
        {"type": "probe", "outer": "{{a.data.n}}", "inner_ok": "{{inner.data.ok}}"},
        {"id": "d", "continue_on_error": true, "decision": {"branches": [{"then": [{"type": "probe", "fail": true}]}]}},
        {"type": "probe", "after": "{{d.result}}"}]}})"));
    ASSERT_EQ(seen.size(), 6u);
    // A resolved reference keeps the referenced value's JSON type, which is why these compare
    // against numbers and a bool rather than strings.
    EXPECT_EQ(seen[2]["got"], 2);   // the inner run resolved against its own step "a"
    EXPECT_EQ(seen[3]["outer"], 1); // the outer one against its own
    EXPECT_EQ(seen[3]["inner_ok"], true);
    // continue_on_error lets the run go past the failed decision step, and {{d.result}} resolves
    // to that step's failure text.
    EXPECT_EQ(seen[5]["after"], "workflow stopped because a step failed");
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["data"]["plan_table"][3]["status"], "failed");
}

TEST_F(WebRunner, AStopBetweenStepsEndsTheWorkflowAsAFailedResult) {
    // Starts a current task so the probe's stop request has a task to mark.
    dz::tasks::start_agent_task("run it", "web", "web_chat");
    Json answer = dz::actions::execute_web_action(Json::parse(R"({"type": "workflow", "workflow": {"steps": [
        {"type": "probe", "stop": true}, {"type": "probe"}]}})"));
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(answer["type"], "workflow");
    EXPECT_EQ(answer["ok"], false);
    // Inside the web executor the cancellation becomes a failed workflow answer instead of
    // escaping as an exception.
    EXPECT_EQ(answer["result"], "task stopped during workflow: user_stop");
    // The caller's own poll sees the same stop.
    EXPECT_THROW(dz::actions::execute_actions_for_web(Json::parse(R"({"type": "probe"})")),
                 dz::tasks::TaskCancelledError);
}
