/*
 * Starts the agent binary as a child process for tests and tracks it until it is reaped. The
 * constructor builds the environment and argv and reads stdin from /dev/null. It sends stdout and
 * stderr to a log file per port in the runtime root, then starts the child in that folder.
 * wait_ready probes the loopback port by connecting. wait_exit and running poll waitpid without
 * blocking and cache the result in reaped_ and exit_code_. The destructor kills and reaps a child
 * that nothing reaped.
 */
#include "support/agent_process.hpp"

#include "support/binary_runner.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace dz::testing {

AgentProcess::AgentProcess(const TempRuntime& rt, int port, std::vector<std::string> args,
                           std::map<std::string, std::string> extra_env)
    : port_(port), log_path_((rt.root / ("agent-" + std::to_string(port) + ".log")).string()) {
    // Caller variables go in first, and emplace never replaces an existing key, so a caller's own
    // VIVI_WEB_PORT wins; DISPLAY is dropped from the inherited environment.
    std::map<std::string, std::string> env = std::move(extra_env);
    env.emplace("VIVI_WEB_PORT", std::to_string(port));
    std::vector<std::string> env_strings = runtime_environment(rt, env, {"DISPLAY"});
    // envp and argv hold pointers into env_strings and argv_s, so those vectors must stay alive
    // and unchanged until posix_spawn returns.
    std::vector<char*> envp = c_string_array(env_strings);
    std::string bin = dozude_binary();
    std::vector<std::string> argv_s{bin};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv = c_string_array(argv_s);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // This must follow the open on 1, so that stderr lands in the same log file.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, rt.root.c_str());
    // No spawn attributes are passed, so the child stays in this process group.
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + strerror(rc));
}

AgentProcess::~AgentProcess() {
    if (!reaped_ && pid_ > 0) {
        // SIGKILL followed by a blocking waitpid, so no zombie outlives the object.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool AgentProcess::wait_ready(double timeout_sec) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        // A successful TCP connect counts as ready; no request is sent.
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok) return true;
        int status = 0;
        // A child that has already exited can never become ready, so the wait ends early with
        // false instead of running to the deadline.
        if (waitpid(pid_, &status, WNOHANG) == pid_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

int AgentProcess::wait_exit(double timeout_sec) {
    if (reaped_) return exit_code_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            // A death by signal maps to 128 plus the signal number, so SIGKILL (9) gives 137.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_code_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On time-out the child is neither killed nor reaped.
    return -1;
}

bool AgentProcess::running() {
    if (reaped_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

void AgentProcess::signal(int sig) const {
    kill(pid_, sig);
}

std::string AgentProcess::output() const {
    return read_file(log_path_);
}

} // namespace dz::testing
