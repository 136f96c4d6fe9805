// The workflow runner against the real task store and stop control.
#include "actions/workflow/workflow_runner.hpp"
#include "core/clock.hpp"
#include "support/temp_runtime.hpp"
#include "tasks/task_store.hpp"
#include "workflow_fakes.hpp"

#include <gtest/gtest.h>

using dz::Json;
using dz::actions::AgentDecisionLayer;
using dz::testing::FakeExecutor;

namespace {

// Three plain message steps, each of which reaches the executor once, so exec.actions.size()
// counts how many steps actually ran.
const Json kThreeSteps = Json::parse(R"({"type": "workflow", "workflow": {"steps": [
    {"label": "one", "type": "message", "message": "1"},
    {"label": "two", "type": "message", "message": "2"},
    {"label": "three", "type": "message", "message": "3"}]}})");

// Returns the "summary" of each entry in the record's "trace", in trace order, so the checks below
// can look for fixed summaries by value.
std::vector<std::string> trace_summaries(const Json& record) {
    std::vector<std::string> out;
    for (const auto& t : record["trace"])
        out.push_back(t["summary"].get<std::string>());
    return out;
}

} // namespace

TEST(WorkflowTaskStop, AStopRequestedBetweenStepsEndsTheRunBeforeTheNextStep) {
    dz::testing::TempRuntime rt;
    dz::tasks::start_agent_task("make a report", "cli", "cli_chat");
    FakeExecutor exec;
    // The hook fires only after step one's answer, so the stop is requested between steps one and
    // two, and the runner has to notice it before it hands over step two.
    exec.after_each = [&](const Json&) {
        if (exec.actions.size() == 1) {
            EXPECT_TRUE(dz::tasks::request_current_task_stop("user_stop").first);
        }
    };
    AgentDecisionLayer runner(exec);
    // A normal return from run is a failure; only TaskCancelledError, carrying the stage and the
    // stop reason, counts as a stopped run.
    try {
        runner.run(kThreeSteps);
        FAIL() << "the run went on after the stop";
    } catch (const dz::tasks::TaskCancelledError& e) {
        EXPECT_EQ(std::string(e.what()), "task stopped during workflow: user_stop");
    }
    EXPECT_EQ(exec.actions.size(), 1u);
    Json record = dz::tasks::load_agent_task_store()["current"];
    EXPECT_EQ(record["cancel_requested"], true);
    auto summaries = trace_summaries(record);
    // Each of the three fixed summaries (step start, step finished, stop received) must appear at
    // least once; find returns end() for a missing one.
    EXPECT_NE(std::find(summaries.begin(), summaries.end(), "開始執行步驟"), summaries.end());
    EXPECT_NE(std::find(summaries.begin(), summaries.end(), "步驟完成"), summaries.end());
    EXPECT_NE(std::find(summaries.begin(), summaries.end(), "收到停止要求"), summaries.end());
}

TEST(WorkflowTaskStop, TheRunMarksItsTaskButNeverANewerOne) {
    dz::testing::TempRuntime rt;
    std::string first = dz::tasks::start_agent_task("first", "cli", "cli_chat")["id"].get<std::string>();
    FakeExecutor exec;
    Json record_after_one;
    // After step one, this saves the first task's record and then starts a second task on a manual
    // clock moved forward, so "current" names the newer task for the remaining steps.
    exec.after_each = [&](const Json&) {
        if (exec.actions.size() == 1) {
            record_after_one = dz::tasks::load_agent_task_store()["current"];
            // A newer task takes over (and a stop for it must not stop this run either).
            auto clock = std::make_shared<dz::ManualClock>();
            dz::set_clock(clock);
            clock->advance(5);
            dz::tasks::start_agent_task("second", "web", "web_chat");
            dz::set_clock(nullptr);
        }
    };
    AgentDecisionLayer runner(exec);
    // All three steps still run, even though the current task changed partway through.
    Json result = runner.run(kThreeSteps);
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(exec.actions.size(), 3u);
    // Taken after step one, the run's updates went to its own task: the step label "one" and the
    // stage "executing".
    EXPECT_EQ(record_after_one["id"], first);
    EXPECT_EQ(record_after_one["current_step"], "one");
    EXPECT_EQ(record_after_one["stage"], "executing");
    Json newer = dz::tasks::load_agent_task_store()["current"];
    // The newer task is left untouched, with no current step and no trace lines, even though it is
    // "current" while steps two and three run.
    EXPECT_NE(newer["id"], first);
    EXPECT_EQ(newer["current_step"], "");
    EXPECT_TRUE(newer["trace"].empty());
}
