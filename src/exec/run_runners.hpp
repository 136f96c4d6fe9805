#pragma once
// The shell and Python runners the run action hands its "command" and "python_code" to. register_files
// installs this module's shell and Python execution; tests install recording runners instead.
#include "core/json.hpp"

#include <functional>
#include <string>

namespace dz::actions {
class ActionExecutor;
}

namespace dz::exec {

struct CommandRun {
    std::string command;
    std::string cwd;     // empty: the default working folder
    double timeout = 90; // seconds
    std::string session_id;
    bool persist = false; // "persist" or "reuse_session"
    bool close_session = false;
};

struct PythonRun {
    std::string code;
    std::string session_id;
    bool persist = false;
    bool close_session = false;
    actions::ActionExecutor* ui = nullptr; // the desktop controller offered to in-process code
};

// A command runner answers the detailed command result record; a Python runner answers whatever the
// code produced (an object is used as it is).
using CommandRunner = std::function<OpResult(const CommandRun&)>;
using PythonRunner = std::function<OpResult(const PythonRun&)>;

// Passing an empty function removes the runner.
void set_run_command_runner(CommandRunner runner);
void set_run_python_runner(PythonRunner runner);

// Unset runners answer "command execution is not available" / "python execution is not available".
OpResult run_command_for_run(const CommandRun& run);
OpResult run_python_for_run(const PythonRun& run);

} // namespace dz::exec
