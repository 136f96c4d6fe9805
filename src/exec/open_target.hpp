#pragma once
// Opening what a run action names: a URL in the browser, a file or folder with its default handler, or a
// program (names of the other desktop mapped to programs here). Programs always start from an argument
// vector; a typed line is split into words, never handed to a shell.
#include "core/json.hpp"

#include <string>
#include <vector>

namespace dz::exec {

// The open operation on a target text. Answers (ok, text): "opened url: {url}", "opened: {text}",
// "started: {text}", or the failure ("empty target", the policy's reason, the launch error).
OpResult open_target(const std::string& target);

// True for a mapped program name (see platform/program_names.hpp) and for a program found on PATH.
bool is_installed_program(const std::string& name);

// Starts `program` with `args` as they are. `display` is the line shown to the user and checked by the
// command analysis of the security policy before anything starts.
OpResult start_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& display);

} // namespace dz::exec
