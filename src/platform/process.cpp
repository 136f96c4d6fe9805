/*
 * Runs external programs without a shell. Program names resolve through a mutex-guarded override
 * map, then a fixed table, then PATH. Child wraps posix_spawn: spawn makes close-on-exec pipes and
 * starts the child leading a new process group with default signals, and the object owns the
 * parent ends until it is moved, destroyed or respawned. running, wait and kill_group share the
 * reaped flag, so the pid is waited for at most once. run_process drives one Child with a poll
 * loop that feeds stdin, drains both streams under a bound and enforces the time limit.
 */
#include "platform/process.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The C runtime's environment; build_env copies it when the child inherits.
extern char** environ;

namespace dz::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Default locations on Debian; the system interpreter, never a user-installed one found first on PATH.
const std::map<std::string, std::string, std::less<>> kDefaultPrograms = {
    {"sh", "/bin/sh"},
    {"bash", "/bin/bash"},
    {"python3", "/usr/bin/python3"},
};

// Overrides from set_program_path, always accessed under g_programs_mu; they win over
// kDefaultPrograms.
std::mutex g_programs_mu;
std::map<std::string, std::string, std::less<>> g_program_overrides;

double seconds_since(SteadyClock::time_point t) {
    return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

// Sets the descriptor to -1 after closing, so a second call, or a call on an unopened end, does
// nothing.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// With inherit, every inherited entry whose key is not overridden comes first, then every
// override; e.g. an inherited PATH plus overrides {PATH: "/x"} gives a single "PATH=/x". An entry
// without '=' uses its whole text as the key.
std::vector<std::string> build_env(const std::map<std::string, std::string>& overrides, bool inherit) {
    std::vector<std::string> env;
    for (char** e = inherit ? environ : nullptr; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        std::string key(kv.substr(0, eq));
        if (overrides.count(key)) continue;
        env.emplace_back(kv);
    }
    for (const auto& [k, v] : overrides)
        env.push_back(k + "=" + v);
    return env;
}

// Pointers into `items`, null-terminated for exec; valid only while `items` lives unchanged.
std::vector<char*> c_array(std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (auto& s : items)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Appends up to the bound; everything beyond is read and dropped so the child never blocks on a full pipe.
void keep_bounded(std::string& sink, const char* data, std::size_t n, std::size_t bound, bool& truncated) {
    // E.g. bound 10, sink holding 8, n 5: 2 bytes are taken, truncated is set, and every later
    // chunk is dropped.
    if (sink.size() < bound) {
        std::size_t take = std::min(n, bound - sink.size());
        sink.append(data, take);
        if (take < n) truncated = true;
    } else if (n > 0) {
        truncated = true;
    }
}

} // namespace

std::string find_on_path(std::string_view name) {
    if (name.empty()) return {};
    // A name with a slash is returned without checking that it exists.
    if (name.find('/') != std::string_view::npos) return std::string(name);
    const char* path = std::getenv("PATH");
    // Without PATH a fixed list is searched; empty entries are skipped and the first regular,
    // executable file wins.
    for (const auto& dir : split(path ? path : "/usr/local/bin:/usr/bin:/bin", ':')) {
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + std::string(name);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// The lock is released before the PATH search.
std::string program_path(std::string_view name) {
    {
        std::lock_guard lk(g_programs_mu);
        if (auto it = g_program_overrides.find(name); it != g_program_overrides.end()) return it->second;
    }
    if (auto it = kDefaultPrograms.find(name); it != kDefaultPrograms.end()) return it->second;
    return find_on_path(name);
}

void set_program_path(const std::string& name, const std::string& path) {
    std::lock_guard lk(g_programs_mu);
    if (path.empty())
        g_program_overrides.erase(name);
    else
        g_program_overrides[name] = path;
}

// ---------------------------------------------------------------------------------------------------------
// Child

Child::~Child() {
    // An unreaped child gets 0.2 s of grace before its pipe ends close.
    if (pid_ > 0 && !reaped_) kill_group(0.2);
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
}

// Default member initializers leave this object empty, so the assignment kills and closes nothing
// of its own.
Child::Child(Child&& other) noexcept {
    *this = std::move(other);
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        if (pid_ > 0 && !reaped_) kill_group(0.2);
        close_fd(in_);
        close_fd(out_);
        close_fd(err_);
        pid_ = other.pid_;
        in_ = other.in_;
        out_ = other.out_;
        err_ = other.err_;
        exit_code_ = other.exit_code_;
        term_signal_ = other.term_signal_;
        reaped_ = other.reaped_;
        // The source is left owning nothing, so its destructor neither kills nor closes.
        other.reset();
    }
    return *this;
}

// Forgets without closing or killing; descriptors must be closed or handed over first.
void Child::reset() noexcept {
    pid_ = -1;
    in_ = out_ = err_ = -1;
    exit_code_.reset();
    term_signal_.reset();
    reaped_ = false;
}

bool Child::spawn(const SpawnOptions& opts, std::string& error) {
    if (opts.argv.empty()) {
        error = "no program given";
        return false;
    }
    std::string program = opts.argv[0];
    // Resolved here so posix_spawn gets a full path and argv[0] can be replaced by it.
    if (program.find('/') == std::string::npos) program = find_on_path(program);
    if (program.empty()) {
        error = "program not found: " + opts.argv[0];
        return false;
    }

    // Every descriptor is close-on-exec from birth; only the dup2'ed ends reach the child.
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {in_pipe, out_pipe, err_pipe}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    // stdin pipe only when asked, stdout pipe always, stderr pipe only when not merged; any
    // failure closes what exists.
    if ((opts.pipe_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0) || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        (!opts.merge_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
        error = std::string("pipe failed: ") + std::strerror(errno);
        close_all();
        return false;
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (opts.pipe_stdin)
        posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    // With merge_stderr both fd 1 and fd 2 get the stdout pipe, and err_ stays -1.
    posix_spawn_file_actions_adddup2(&fa, opts.merge_stderr ? out_pipe[1] : err_pipe[1], 2);
    // Belt and braces: descriptors opened elsewhere without CLOEXEC (sockets of the web server, say)
    // never leak into children.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::string cwd = opts.cwd.string();
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Nothing blocked and every signal at its default in the child, whatever this process blocks
    // or ignores; pgroup 0 makes its pid the group id.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv = opts.argv;
    argv[0] = program;
    auto argv_c = c_array(argv);
    auto env = build_env(opts.env, opts.inherit_env);
    auto env_c = c_array(env);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv_c.data(), env_c.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // A missing working directory also shows up as ENOENT, so the folder is checked to tell it
        // from a missing program.
        error = (rc == ENOENT && !cwd.empty() && !std::filesystem::is_directory(cwd))
                    ? "cwd not found: " + cwd
                    : "cannot start " + program + ": " + std::strerror(rc);
        close_all();
        return false;
    }

    // The previous child is only given up after a successful spawn, so a failed spawn leaves the
    // object as it was.
    if (pid_ > 0 && !reaped_) kill_group(0.2);
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    reset();
    pid_ = pid;
    // Each kept end becomes -1 in its array, so close_all closes only the child's ends and unused
    // pipes.
    in_ = in_pipe[1];
    in_pipe[1] = -1;
    out_ = out_pipe[0];
    out_pipe[0] = -1;
    err_ = err_pipe[0];
    err_pipe[0] = -1;
    close_all();
    return true;
}

void Child::close_stdin() {
    close_fd(in_);
}
void Child::close_stdout() {
    close_fd(out_);
}
void Child::close_stderr() {
    close_fd(err_);
}

namespace {

// One write to a pipe with SIGPIPE blocked: MSG_NOSIGNAL does not exist for pipes, and a closed reader
// gives EPIPE because children are started with default signals but this process may ignore SIGPIPE.
ssize_t write_pipe(int fd, std::string_view bytes, int& error) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // Saved at once, before sigtimedwait or pthread_sigmask can change errno.
    error = errno;
    if (n < 0 && error == EPIPE) {
        // Consume the pending SIGPIPE so it does not fire once unblocked.
        struct timespec zero {};
        sigtimedwait(&pipe_only, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return n;
}

} // namespace

bool Child::write_stdin(std::string_view bytes) {
    if (in_ < 0) return false;
    // Partial writes continue with the rest; EINTR retries, and any other error (EPIPE, or EAGAIN
    // once the pipe is non-blocking) answers false.
    while (!bytes.empty()) {
        int error = 0;
        ssize_t n = write_pipe(in_, bytes, error);
        if (n < 0) {
            if (error == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

long Child::write_stdin_nowait(std::string_view bytes) {
    if (in_ < 0) return -1;
    int flags = ::fcntl(in_, F_GETFL);
    // O_NONBLOCK is never cleared, so later write_stdin calls also stop at a full pipe.
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(in_, F_SETFL, flags | O_NONBLOCK);
    long written = 0;
    while (!bytes.empty()) {
        int error = 0;
        ssize_t n = write_pipe(in_, bytes, error);
        if (n < 0) {
            if (error == EINTR) continue;
            // A full pipe ends the call with the count so far, possibly 0.
            if (error == EAGAIN || error == EWOULDBLOCK) break;
            return -1;
        }
        written += n;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return written;
}

void Child::record_status(int status) {
    reaped_ = true;
    if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
    // waitpid is called without WUNTRACED, so the status is an exit or a fatal signal.
    if (WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
}

bool Child::running() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        record_status(status);
        return false;
    }
    // ECHILD means someone else reaped the child: it counts as reaped, with no status.
    if (r < 0 && errno == ECHILD) {
        reaped_ = true;
        return false;
    }
    return true;
}

int Child::wait() {
    if (pid_ > 0 && !reaped_) {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &status, 0);
        } while (r < 0 && errno == EINTR);
        // Any failure other than EINTR marks it reaped without status, and wait then answers -1.
        if (r == pid_)
            record_status(status);
        else
            reaped_ = true;
    }
    if (exit_code_) return *exit_code_;
    // E.g. SIGKILL (9) gives 137.
    if (term_signal_) return 128 + *term_signal_;
    return -1;
}

void Child::kill_group(double grace_sec) {
    if (pid_ <= 0) return;
    // The group id is the child's pid (setpgroup 0). Signalling the group reaches grandchildren too.
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    auto start = SteadyClock::now();
    // running() reaps as soon as the child exits, which ends the grace early.
    while (running() && seconds_since(start) < grace_sec)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Whatever is left in the group (a child ignoring SIGTERM, a forked grandchild) ends now.
    ::kill(-pid_, SIGKILL);
    // A child still unreaped after the grace gets SIGKILL directly and is waited for, which fills
    // its status.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    // SIGKILL is delivered asynchronously: give the members a moment to be gone, so that callers see
    // the group ended when this returns. Zombies waiting for their reaper keep the group alive; the bound
    // covers them.
    auto killed = SteadyClock::now();
    // Signal 0 only tests whether any group member still exists.
    while (::kill(-pid_, 0) == 0 && seconds_since(killed) < 0.2)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// ---------------------------------------------------------------------------------------------------------
// run_process

RunResult run_process(const RunOptions& opts) {
    RunResult res;
    Child child;
    SpawnOptions so;
    so.argv = opts.argv;
    so.cwd = opts.cwd;
    so.env = opts.env;
    // A present but empty stdin_text still makes a pipe, closed at once below so the child reads
    // end of file.
    so.pipe_stdin = opts.stdin_text.has_value();
    if (!child.spawn(so, res.error)) return res;
    res.started = true;

    std::string_view pending_in = opts.stdin_text ? std::string_view(*opts.stdin_text) : std::string_view();
    // Non-blocking, so unread input never stalls a loop that must also drain output.
    if (child.stdin_fd() >= 0) {
        ::fcntl(child.stdin_fd(), F_SETFL, ::fcntl(child.stdin_fd(), F_GETFL) | O_NONBLOCK);
        if (pending_in.empty()) child.close_stdin();
    }

    std::string out_raw, err_raw;
    const auto start = SteadyClock::now();
    std::optional<SteadyClock::time_point> exited_at;
    char buf[65536];

    while (true) {
        struct pollfd fds[3];
        int nfds = 0;
        int idx_out = -1, idx_err = -1, idx_in = -1;
        if (child.stdout_fd() >= 0) {
            idx_out = nfds;
            fds[nfds++] = {child.stdout_fd(), POLLIN, 0};
        }
        if (child.stderr_fd() >= 0) {
            idx_err = nfds;
            fds[nfds++] = {child.stderr_fd(), POLLIN, 0};
        }
        if (child.stdin_fd() >= 0) {
            idx_in = nfds;
            fds[nfds++] = {child.stdin_fd(), POLLOUT, 0};
        }

        // After exit the loop reads on until both output pipes close or the linger runs out, so
        // the last output is kept.
        if (!exited_at && !child.running()) exited_at = SteadyClock::now();
        if (exited_at && (idx_out < 0 && idx_err < 0)) break;
        // Background processes of the command may hold the pipes open after it exits; do not wait on them.
        if (exited_at && seconds_since(*exited_at) > opts.linger_after_exit_sec) break;
        // A time-out kills the group and leaves the exit status unset in the result.
        if (opts.timeout_sec > 0 && seconds_since(start) >= opts.timeout_sec) {
            res.timed_out = true;
            child.kill_group(opts.kill_grace_sec);
            break;
        }

        int wait_ms = 50;
        if (opts.timeout_sec > 0) {
            double left = opts.timeout_sec - seconds_since(start);
            // Poll never sleeps past the deadline: 0.0123 s left gives 13 ms; more than 0.05 s
            // left gives 50.
            wait_ms = std::clamp(static_cast<int>(left * 1000) + 1, 1, 50);
        }
        if (nfds == 0) {
            // Both streams are closed; only the exit status is still to come.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 5)));
            continue;
        }
        int pr = ::poll(fds, static_cast<nfds_t>(nfds), wait_ms);
        if (pr < 0) {
            if (errno == EINTR) continue;
            res.error = std::string("poll failed: ") + std::strerror(errno);
            child.kill_group(opts.kill_grace_sec);
            break;
        }
        auto drain = [&](int idx, bool is_out) {
            // Hang-up and error count as readable; a read of 0, or a failure other than EINTR or
            // EAGAIN, closes that stream.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t n = ::read(fds[idx].fd, buf, sizeof buf);
            if (n > 0) {
                if (is_out)
                    keep_bounded(out_raw, buf, static_cast<std::size_t>(n), opts.max_output_bytes,
                                 res.out_truncated);
                else
                    keep_bounded(err_raw, buf, static_cast<std::size_t>(n), opts.max_output_bytes,
                                 res.err_truncated);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                is_out ? child.close_stdout() : child.close_stderr();
            }
        };
        drain(idx_out, true);
        drain(idx_err, false);
        if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = -1;
            // With only POLLERR or POLLHUP there is no reader, so n stays -1 and stdin is closed.
            if (fds[idx_in].revents & POLLOUT) {
                sigset_t pipe_only, old;
                sigemptyset(&pipe_only);
                sigaddset(&pipe_only, SIGPIPE);
                pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
                n = ::write(child.stdin_fd(), pending_in.data(),
                            std::min<std::size_t>(pending_in.size(), 65536));
                if (n < 0 && errno == EPIPE) {
                    struct timespec zero {};
                    sigtimedwait(&pipe_only, nullptr, &zero);
                }
                pthread_sigmask(SIG_SETMASK, &old, nullptr);
            }
            if (n > 0) pending_in.remove_prefix(static_cast<std::size_t>(n));
            if (n < 0 && errno == EAGAIN) continue;
            // Closing once all input is sent, or when the child stops reading, gives it end of
            // file.
            if (n <= 0 || pending_in.empty()) child.close_stdin();
        }
    }

    if (!res.timed_out) {
        child.wait();
        res.exit_code = child.exit_code();
        res.term_signal = child.term_signal();
    }
    // Applied after truncation, so the kept text can be shorter than max_output_bytes.
    res.out = sanitize_utf8(out_raw);
    res.err = sanitize_utf8(err_raw);
    return res;
}

} // namespace dz::platform
