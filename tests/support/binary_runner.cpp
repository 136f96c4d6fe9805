/*
 * Runs the agent binary once per call with a test runtime's environment. It feeds the child stdin,
 * collects stdout and stderr until both close or a deadline passes, and returns the exit status
 * with the parsed output. dozude_binary reads the binary path from DOZUDE_BIN. runtime_environment
 * merges the inherited environment with the runtime's folders and caller overrides. c_string_array
 * turns those strings into the null-terminated pointer arrays that posix_spawn takes.
 */
#include "support/binary_runner.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace dz::testing {

std::string dozude_binary() {
    const char* bin = std::getenv("DOZUDE_BIN");
    if (!bin || !*bin) throw std::runtime_error("DOZUDE_BIN is not set (run the tests through ctest)");
    return bin;
}

std::vector<std::string> runtime_environment(const TempRuntime& rt,
                                             const std::map<std::string, std::string>& extra,
                                             const std::vector<std::string>& drop) {
    std::map<std::string, std::string> env;
    // Each entry splits at its first '=', so a value may itself contain '='; entries with no '='
    // are dropped.
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& name : drop)
        env.erase(name);
    // These are set after drop and before extra, so the runtime's folders replace inherited ones
    // while a caller's extra map can still replace them.
    env["DOZUDE_HOME"] = rt.base.string();
    env["HOME"] = rt.home.string();
    for (const auto& [k, v] : extra)
        env[k] = v;
    std::vector<std::string> out;
    // std::map orders the output by name, so the child receives a sorted environment.
    for (const auto& [k, v] : env)
        out.push_back(k + "=" + v);
    return out;
}

// The returned pointers refer into `strings`. They stay valid only while that vector lives and
// none of its strings is changed.
std::vector<char*> c_string_array(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

BinaryRun run_dozude(const TempRuntime& rt, const std::vector<std::string>& args, const BinaryOptions& opts) {
    std::vector<std::string> env_strings = runtime_environment(rt, opts.env);
    std::vector<char*> envp = c_string_array(env_strings);
    std::string bin = dozude_binary();
    std::vector<std::string> argv_strings{bin};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv = c_string_array(argv_strings);

    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the pipe ends out of the child except the three that dup2 maps onto 0, 1 and
    // 2, which dup2 leaves without the flag.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    const fs::path cwd = opts.cwd.empty() ? rt.root : opts.cwd;
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child leads its own process group, so the time-out kill(-pid) also reaches anything it
    // started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, bin.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent closes its copies of the child's ends so that read sees end-of-file once the
    // child closes its own.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + strerror(rc));

    if (!opts.stdin_text.empty()) {
        ssize_t n = write(in_pipe[1], opts.stdin_text.data(), opts.stdin_text.size());
        (void)n;
    }
    // Closing the write end gives the child end-of-file on stdin, also when no text was given.
    close(in_pipe[1]);

    BinaryRun run;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(opts.timeout_sec);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
        // The remaining time is recomputed each round, so timeout_sec bounds the whole run rather
        // than each poll.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timed_out = true;
            kill(-pid, SIGKILL);
            break;
        }
        int pr = poll(fds, 2, static_cast<int>(left.count()));
        if (pr < 0 && errno == EINTR) continue;
        for (auto& f : fds) {
            if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(f.fd, buf, sizeof buf);
            if (n > 0) {
                (f.fd == out_pipe[0] ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
            } else {
                // A read of zero or an error marks that stream finished; the loop ends once both
                // are.
                close(f.fd);
                f.fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    // A blocking wait, which after a time-out reaps the killed child.
    waitpid(pid, &status, 0);
    // A child killed by a signal, including a timed-out one, reports -1 rather than a signal
    // number.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // stdout is parsed even after a time-out, so doc may come from partial output.
    run.doc = parse_json(run.out);
    return run;
}

} // namespace dz::testing
