#pragma once
// Runs the built `dozude` binary (path from DOZUDE_BIN) in a test's runtime and captures what it prints.
#include "core/json.hpp"
#include "support/temp_runtime.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dz::testing {

struct BinaryRun {
    int exit_code = -1; // -1 when killed by a signal or timed out
    bool timed_out = false;
    std::string out;
    std::string err;
    std::optional<Json> doc; // stdout parsed as JSON, when it is
};

struct BinaryOptions {
    double timeout_sec = 60.0;
    std::map<std::string, std::string> env; // added to (or replacing) the inherited environment
    std::string stdin_text;
    fs::path cwd; // the working folder of the run; empty: the runtime's root folder
};

std::string dozude_binary();

// The inherited environment with the runtime's BASE and HOME and `extra` laid over it, as "K=V" texts.
std::vector<std::string> runtime_environment(const TempRuntime& rt,
                                             const std::map<std::string, std::string>& extra,
                                             const std::vector<std::string>& drop = {});
// Pointers into `strings`, null-terminated, for posix_spawn.
std::vector<char*> c_string_array(std::vector<std::string>& strings);
BinaryRun run_dozude(const TempRuntime& rt, const std::vector<std::string>& args,
                     const BinaryOptions& opts = {});

} // namespace dz::testing
