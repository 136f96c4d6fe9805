#pragma once
// The built agent running in the background (headless mode) for tests that talk to its web console.
#include "support/http_server.hpp" // unused_loopback_port for the agent's port
#include "support/temp_runtime.hpp"

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace dz::testing {

class AgentProcess {
  public:
    // Starts `dozude <args>` with the runtime's BASE and HOME and VIVI_WEB_PORT=port; output goes to a log
    // file in the runtime folder.
    AgentProcess(const TempRuntime& rt, int port, std::vector<std::string> args = {"--headless"},
                 std::map<std::string, std::string> env = {});
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    bool wait_ready(double timeout_sec = 20.0) const; // until GET /api/status answers
    // Waits for the process to end; the exit code, or -1 on time-out (the process is left running).
    int wait_exit(double timeout_sec);
    bool running();
    void signal(int sig) const;
    std::string output() const; // what it printed so far
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int port_;
    std::string log_path_;
    bool reaped_ = false;
    int exit_code_ = -1;
};

} // namespace dz::testing
