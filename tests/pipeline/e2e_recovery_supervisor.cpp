// The built agent in headless mode starts the recovery supervisor as a start-up step and still ends
// promptly on SIGTERM.
#include "support/agent_process.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using dz::testing::AgentProcess;
using dz::testing::TempRuntime;

int threads_named(pid_t pid, const std::string& name) {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(entry.path() / "comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) ++n;
    }
    return n;
}

TEST(RecoverySupervisor, HeadlessAgentRunsItAndStopsOnSigterm) {
    TempRuntime rt;
    AgentProcess agent(rt, dz::testing::unused_loopback_port());
    ASSERT_TRUE(agent.wait_ready()) << agent.output();
    // The start-up sequence runs in the background; give it a bounded while to reach the supervisor.
    for (int i = 0; i < 200 && agent.output().find("supervisor started") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(agent.output().find("[RECOVERY] supervisor started thread=vivi-recovery-supervisor"),
              std::string::npos)
        << agent.output();
    EXPECT_EQ(threads_named(agent.pid(), "vivi-recovery-s"), 1);
    EXPECT_TRUE(fs::exists(rt.data / "recovery_queue.json"));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(5.0), 0) << agent.output();
}

} // namespace
