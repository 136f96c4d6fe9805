/*
 * Exercises the per-task stop control through the task store's calls. A stop request marks the
 * current record on disk, appends a control entry to its trace and flags the control for that
 * task's id. Polls and raises answer only for the flagged id. A new start, a clear by the owning
 * id or a finish other than "stopped" settles the control. The fixture clears the control before
 * each test, so a flag left by an earlier test cannot change the results.
 */
#include "core/activity.hpp"
#include "support/temp_runtime.hpp"
#include "tasks/task_store.hpp"

#include <gtest/gtest.h>

using dz::Json;
using dz::testing::TempRuntime;
namespace tasks = dz::tasks;

namespace {
// Reads the current record straight from the file, so the checks see what was written rather than
// what the process holds.
Json current_on_disk(const TempRuntime& rt) {
    return Json::parse(rt.read(rt.data / "agent_task_state.json"))["current"];
}
// Each test starts from a control that belongs to no task.
struct StopControl : ::testing::Test {
    TempRuntime rt;
    void SetUp() override { tasks::clear_current_task_stop(); }
};
} // namespace

TEST_F(StopControl, StopWithoutAnyTaskIsRefusedAndWritesNothing) {
    // The task here belongs to rt; creating fresh then moves the data directory, so the stop
    // request finds no current record and must refuse.
    tasks::start_agent_task("x", "web", "web_chat"); // a task in another runtime must not leak in
    TempRuntime fresh;
    auto [accepted, id] = tasks::request_current_task_stop("web_stop");
    EXPECT_FALSE(accepted);
    EXPECT_EQ(id, "");
    // A refused request writes nothing: the fresh runtime still has no state file.
    EXPECT_FALSE(std::filesystem::exists(fresh.data / "agent_task_state.json"));
    EXPECT_FALSE(tasks::is_task_stop_requested());
}

TEST_F(StopControl, StopMarksTheTaskAndTheNextStartClearsIt) {
    Json task = tasks::start_agent_task("r", "web", "web_chat");
    std::string id = task["id"];
    tasks::finish_agent_task("done"); // a finished task stays current and can still be stopped
    // A blank reason falls back to "user_stop", as the stop_reason check below shows.
    auto [accepted, stopped_id] = tasks::request_current_task_stop("  ");
    EXPECT_TRUE(accepted);
    EXPECT_EQ(stopped_id, id);
    Json rec = current_on_disk(rt);
    EXPECT_EQ(rec["status"], "stopping");
    EXPECT_EQ(rec["stage"], "stop_requested");
    EXPECT_EQ(rec["cancel_requested"], true);
    EXPECT_EQ(rec["stop_reason"], "user_stop");
    EXPECT_EQ(rec["trace"].back()["kind"], "control");
    EXPECT_EQ(rec["trace"].back()["summary"], "收到停止要求");
    // The stop is also reported through the activity phase, so status views see it without reading
    // the task file.
    EXPECT_EQ(dz::get_ai_activity()["phase"], "stopping");
    EXPECT_TRUE(tasks::is_task_stop_requested(id));

    // The control wins over a value passed in an update.
    EXPECT_EQ(tasks::update_agent_task(Json{{"cancel_requested", false}})["cancel_requested"], true);

    // A new start settles the control: neither the poll without an id nor the new id reports a
    // stop.
    Json next = tasks::start_agent_task("next", "web", "web_chat");
    EXPECT_FALSE(tasks::is_task_stop_requested());
    EXPECT_FALSE(tasks::is_task_stop_requested(next["id"].get<std::string>()));
}

TEST_F(StopControl, PollAnswersOnlyForTheFlaggedTask) {
    std::string id = tasks::start_agent_task("r", "web", "web_chat")["id"];
    tasks::request_current_task_stop("web_stop");
    struct Case {
        std::string asked;
        bool expected;
    } cases[] = {{id, true}, {"", true}, {"task_1", false}, {"  " + id + " ", true}};
    for (const auto& c : cases)
        EXPECT_EQ(tasks::is_task_stop_requested(c.asked), c.expected) << c.asked;
}

TEST_F(StopControl, RaiseCarriesStageAndReason) {
    std::string id = tasks::start_agent_task("r", "web", "web_chat")["id"];
    // Before any request the raise does nothing for the current id.
    EXPECT_NO_THROW(tasks::raise_if_task_stopped(id, "workflow"));
    tasks::request_current_task_stop("web_stop");
    struct Case {
        const char* stage;
        const char* message;
    } cases[] = {
        {"web_action:file", "task stopped during web_action:file: web_stop"},
        {"", "task stopped during task: web_stop"},
    };
    // The message is "task stopped during <stage>: <reason>", with an empty stage written as
    // "task".
    for (const auto& c : cases) {
        try {
            tasks::raise_if_task_stopped(id, c.stage);
            // Reaching this line means no TaskCancelledError was thrown.
            ADD_FAILURE() << "no stop raised for " << c.stage;
        } catch (const tasks::TaskCancelledError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_NO_THROW(tasks::raise_if_task_stopped("task_1", "workflow")); // another task is not stopped
}

TEST_F(StopControl, ClearRespectsTheOwnerAndFinishSettlesTheControl) {
    std::string id = tasks::start_agent_task("r", "web", "web_chat")["id"];
    tasks::request_current_task_stop("web_stop");
    // A clear naming another id is refused and leaves the flag; only the owning id clears it,
    // which also rewrites cancel_requested on disk.
    EXPECT_FALSE(tasks::clear_current_task_stop("task_1"));
    EXPECT_TRUE(tasks::is_task_stop_requested(id));
    EXPECT_TRUE(tasks::clear_current_task_stop(id));
    EXPECT_FALSE(tasks::is_task_stop_requested(id));
    EXPECT_EQ(current_on_disk(rt)["cancel_requested"], false);

    // Finishing as "stopped" keeps the flag; finishing as "done" clears it.
    tasks::request_current_task_stop("web_stop");
    tasks::finish_agent_task("stopped");
    EXPECT_TRUE(tasks::is_task_stop_requested(id));
    // After a "stopped" finish the control snapshot still holds the reason.
    EXPECT_EQ(tasks::task_control_snapshot()["reason"], "web_stop");
    tasks::finish_agent_task("done");
    EXPECT_FALSE(tasks::is_task_stop_requested(id));
    // The cleared reason is written as an empty string, not removed.
    EXPECT_EQ(current_on_disk(rt)["stop_reason"], "");
}
