/*
 * Holds one command runner and one Python runner in a process-wide slot guarded by a mutex. The
 * setters replace a runner, and the run functions copy the current runner out under the lock, then
 * call it with the lock released. A long run therefore does not block other callers, and a runner
 * may install runners itself without deadlocking.
 */
#include "exec/run_runners.hpp"

#include <mutex>

namespace dz::exec {

namespace {

struct Runners {
    std::mutex mu;
    CommandRunner command;
    PythonRunner python;
};

Runners& runners() {
    static Runners r;
    return r;
}

} // namespace

void set_run_command_runner(CommandRunner runner) {
    std::lock_guard lock(runners().mu);
    runners().command = std::move(runner);
}

void set_run_python_runner(PythonRunner runner) {
    std::lock_guard lock(runners().mu);
    runners().python = std::move(runner);
}

OpResult run_command_for_run(const CommandRun& run) {
    CommandRunner runner;
    {
        std::lock_guard lock(runners().mu);
        runner = runners().command;
    }
    // An empty std::function counts as unset, whether it was never installed or was cleared by
    // passing an empty function.
    if (!runner) return OpResult::failure("command execution is not available");
    return runner(run);
}

OpResult run_python_for_run(const PythonRun& run) {
    PythonRunner runner;
    {
        std::lock_guard lock(runners().mu);
        runner = runners().python;
    }
    if (!runner) return OpResult::failure("python execution is not available");
    return runner(run);
}

} // namespace dz::exec
