/*
 * Forks a child process that uses the same task store file as the parent, to check that writers in
 * two processes keep each other's changes. In the first test both processes append 30 traces each
 * to one current task, interleaved. In the second test history is filled to AGENT_HISTORY_LIMIT;
 * the child then finishes the parent's open task and runs two more, and the parent's next trace
 * must keep the child's history whole.
 */
#include "support/temp_runtime.hpp"
#include "tasks/task_store.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using dz::Json;
using dz::testing::TempRuntime;

// Two processes sharing one store (a command-line run next to the agent) lose no update.
TEST(TaskStoreProcesses, TracesFromTwoProcessesAreAllKept) {
    TempRuntime rt;
    dz::tasks::start_agent_task("shared", "web", "web_chat");
    // Forking after the task starts means both processes see the same TempRuntime data directory.
    // The child leaves by _exit, so its copy of rt and gtest's exit handling never run.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < 30; ++i)
            dz::tasks::append_agent_trace("step", "child " + std::to_string(i));
        _exit(0);
    }
    for (int i = 0; i < 30; ++i)
        dz::tasks::append_agent_trace("step", "parent " + std::to_string(i));
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Json trace = Json::parse(rt.read(rt.data / "agent_task_state.json"))["current"]["trace"];
    // 30 traces from the child plus 30 from the parent make 60.
    EXPECT_EQ(trace.size(), 60u);
}

// A process whose kept texts of the finished records are out of date (another process finished tasks
// meanwhile, the history staying at its cap) still writes the other process's records, whole.
TEST(TaskStoreProcesses, HistoryWrittenByAnotherProcessIsKept) {
    TempRuntime rt;
    // Three tasks finished later by the child push the three oldest out, so history starts at mine
    // 3, while mine open, now finished with error, sits before other 0 and other 1.
    for (std::size_t i = 0; i < dz::tasks::AGENT_HISTORY_LIMIT; ++i) {
        dz::tasks::start_agent_task("mine " + std::to_string(i), "web", "web_chat");
        dz::tasks::finish_agent_task("done");
    }
    dz::tasks::start_agent_task("mine open", "web", "web_chat");
    dz::tasks::append_agent_trace("step", "before");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dz::tasks::finish_agent_task("error");
        for (int i = 0; i < 2; ++i) {
            dz::tasks::start_agent_task("other " + std::to_string(i), "cli", "cli_chat");
            dz::tasks::append_agent_trace("step", "other step");
            dz::tasks::finish_agent_task("done");
        }
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const Json theirs = Json::parse(rt.read(rt.data / "agent_task_state.json"));
    // The parent's kept view predates the child's writes. This trace must still leave the file's
    // history equal to the child's version, in pretty-printed form, and lands on the child's last
    // record.
    dz::tasks::append_agent_trace("step", "after");
    const std::string text = rt.read(rt.data / "agent_task_state.json");
    const Json store = Json::parse(text);
    EXPECT_EQ(text, dz::pretty_json(store));
    EXPECT_EQ(store["history"], theirs["history"]);
    ASSERT_EQ(store["history"].size(), dz::tasks::AGENT_HISTORY_LIMIT);
    EXPECT_EQ(store["history"][0]["original_request"], "mine 3");
    EXPECT_EQ(store["history"][17]["original_request"], "mine open");
    EXPECT_EQ(store["history"][17]["status"], "error");
    EXPECT_EQ(store["history"][19]["original_request"], "other 1");
    EXPECT_EQ(store["current"]["trace"].back()["summary"], "after");
    EXPECT_EQ(store["current"]["original_request"], "other 1");
}
