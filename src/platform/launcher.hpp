#pragma once
// Starting programs that outlive the request that started them: an argument vector handed to the
// program itself, never to a shell, so no argument can change what runs.
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace dz::platform {

struct LaunchResult {
    bool ok = false;
    pid_t pid = -1;
    std::string program; // the executable actually started (full path)
    std::string error;   // "program not found: {name}", or the system's reason
    explicit operator bool() const { return ok; }
};

struct LaunchOptions {
    std::string cwd; // working directory of the program; empty: the agent's own
};

// Starts argv[0] with the rest of argv as its arguments: a name without a slash is looked up on PATH.
// The program runs in its own session with its standard streams on /dev/null and none of the agent's
// other descriptors; it is not waited for (a background thread reaps it when it ends).
LaunchResult launch_detached(const std::vector<std::string>& argv, const LaunchOptions& opts = {});

// The full path of an executable: a name with a slash is checked as it is, any other name is searched
// on the current PATH. Empty when nothing executable is found.
std::string locate_program(std::string_view name);

} // namespace dz::platform
