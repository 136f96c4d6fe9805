/*
 * Starts a program detached from the agent. The name is resolved against PATH and the optional
 * working directory is checked. posix_spawn then runs it with the standard streams on /dev/null,
 * inherited descriptors from 3 up closed, default signal dispositions, an empty signal mask and a
 * new session. A detached thread reaps the child, and LaunchResult carries either the pid and
 * resolved path or an error text.
 */
#include "platform/launcher.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace dz::platform {

namespace {

// Directories and files without execute permission for this process fail, as do paths stat cannot
// reach.
bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Owns the posix_spawn attribute objects so every exit path releases them.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool actions_ready = false;
    bool attr_ready = false;

    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attr_ready) posix_spawnattr_destroy(&attr);
    }
};

// Reaps the child when it ends so it never lingers as a zombie; the agent does not wait for it.
void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the program still runs; it stays a zombie after it ends.
    }
}

} // namespace

std::string locate_program(std::string_view name) {
    if (name.empty()) return {};
    std::string n(name);
    // A name containing a slash is checked as given, relative to the current directory for a
    // relative path, and is never searched in PATH.
    if (n.find('/') != std::string::npos) return is_executable_file(n) ? n : std::string();
    const char* env = std::getenv("PATH");
    std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // Using <= lets a trailing colon produce one last empty entry, which, like any empty entry,
    // means the current directory; "/bin:" checks /bin and then ".".
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + n;
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return {};
}

LaunchResult launch_detached(const std::vector<std::string>& argv, const LaunchOptions& opts) {
    LaunchResult out;
    if (argv.empty() || argv.front().empty()) {
        out.error = "program is empty";
        return out;
    }
    out.program = locate_program(argv.front());
    if (out.program.empty()) {
        out.error = "program not found: " + argv.front();
        return out;
    }

    if (!opts.cwd.empty()) {
        struct stat st {};
        if (::stat(opts.cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            out.error = "working directory not found: " + opts.cwd;
            return out;
        }
    }
    // Each failure fills in the error and returns a copy of out, with ok still false.
    auto fail = [&out](int code) {
        out.error = "cannot start " + out.program + ": " + std::strerror(code);
        return out;
    };
    // Each ready flag is set only after its init succeeds, so the destructor destroys only
    // initialized objects.
    SpawnSetup s;
    int rc = posix_spawn_file_actions_init(&s.actions);
    if (rc != 0) return fail(rc);
    s.actions_ready = true;
    rc = posix_spawnattr_init(&s.attr);
    if (rc != 0) return fail(rc);
    s.attr_ready = true;

    for (int fd = 0; fd <= 2; ++fd) {
        // Descriptor 0 opens read-only and 1 and 2 write-only, so the child never reads from or
        // writes to the agent's terminal.
        rc = posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        if (rc != 0) return fail(rc);
    }
    // Descriptors the agent holds (sockets, locked files) must not leak into a long-lived program.
    rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
    if (rc != 0) return fail(rc);
    if (!opts.cwd.empty()) {
        rc = posix_spawn_file_actions_addchdir_np(&s.actions, opts.cwd.c_str());
        if (rc != 0) return fail(rc);
    }

    // The child starts with no blocked signals and default handling for every signal, instead of
    // the mask and dispositions of the calling thread.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setsigdefault(&s.attr, &all);
    // Its own session: a stop of the agent's process group or a closed terminal leaves it running.
    rc = posix_spawnattr_setflags(&s.attr,
                                  POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc != 0) return fail(rc);

    // posix_spawn takes char* const[], hence the const_cast; the vector ends with the null entry
    // exec requires, and argv must outlive the call.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    rc = ::posix_spawn(&pid, out.program.c_str(), &s.actions, &s.attr, args.data(), environ);
    if (rc != 0) {
        // ENOENT here means the program vanished or could not be executed after lookup, and it is
        // reported like a failed lookup.
        out.error = rc == ENOENT ? "program not found: " + argv.front()
                                 : "cannot start " + argv.front() + ": " + std::strerror(rc);
        return out;
    }
    // Reaping is set up only after a successful spawn, so a failed start leaves no thread behind.
    reap_in_background(pid);
    out.ok = true;
    out.pid = pid;
    return out;
}

} // namespace dz::platform
