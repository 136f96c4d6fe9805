#pragma once
// Shell commands: one-shot through /bin/sh -c, or in a persistent bash session.
#include "core/json.hpp"

#include <string>

namespace dz::exec {

inline constexpr std::size_t COMMAND_OUTPUT_LIMIT = 2500;

struct ShellRequest {
    std::string command;
    Json cwd;              // null or "": the program directory
    double timeout = 90.0; // seconds, at least 1
    bool details = false;  // answer the command result record instead of its "output"
    std::string session_id;
    bool persist = false;
    bool close_session = false;
};

OpResult execute_shell_command_runtime(const ShellRequest& req);

// `execute_shell_session_command`: always the detailed record.
OpResult execute_shell_session_command(const std::string& command, const Json& cwd, double timeout,
                                       const std::string& session_id);

// A path as one single-quoted bash word.
std::string shell_quote(std::string_view text);

} // namespace dz::exec
