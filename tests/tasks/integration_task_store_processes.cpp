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
    EXPECT_EQ(trace.size(), 60u);
}
