#pragma once
// Python modules the host keeps between runs: a skill library is executed once from its source and its
// functions are called many times. A module lives as long as a handle to it does. Every function here
// takes the GIL itself; callers must not hold it.
#include "core/json.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dz::python {

// Opaque reference to a kept module; the last copy gives the module back (with the GIL taken).
using ModuleHandle = std::shared_ptr<void>;

struct ModuleLoad {
    ModuleHandle module;    // null when no module could be created (interpreter missing)
    bool ok = false;        // the source ran to its end
    std::string error;      // why it did not
    bool cancelled = false; // TaskCancelledError ended the source
    // Public callables the module defined itself (not imported, not starting with "_", not one of the
    // offered names), in name order.
    std::vector<std::string> exports;
};

// Creates the module `unique_name` (entered in sys.modules under that name), puts the names offered to
// in-process code into it, and runs `source` (compiled as `file_path`) in it on the calling thread.
// SystemExit, KeyboardInterrupt and every other exception end the run as an error; the module is kept
// even then, holding what ran before the error.
ModuleLoad load_module(const std::string& unique_name, const std::string& file_path,
                       const std::string& source);

struct ModuleCall {
    enum class Status { ok, failed, missing_function };
    Status status = Status::failed;
    Json result;                        // the function's return value
    std::string error;                  // failed: the exception's text
    std::vector<std::string> callables; // missing_function: the module's public callables, its own first
};

// Calls `function` of a kept module with positional and keyword arguments on the calling thread.
// TaskCancelledError raised by the function (or by a helper it called) is rethrown as
// tasks::TaskCancelledError; every other exception (SystemExit, KeyboardInterrupt, RecursionError
// included) is a failed call.
ModuleCall call_module_function(const ModuleHandle& module, const std::string& function, const Json& args,
                                const Json& kwargs);

// The libraries offered to in-process code: `libs` and one name per alias in every environment built
// after this call.
void publish_libraries(const std::vector<std::pair<std::string, ModuleHandle>>& aliases);

// Raises CallInterrupted (a BaseException) in the Python code running on thread `thread_id` (its
// pthread id) at its next instruction. Code blocked inside a C call sees it when the call returns.
void interrupt_thread(unsigned long thread_id);

// The names of the functions (plain or asynchronous) and classes defined at the top level of `source`,
// in source order; nullopt when the source does not parse or no interpreter is available.
std::optional<std::vector<std::string>> top_level_definitions(std::string_view source);

// Work done (without the GIL) before every in-process code run; a later hook of the same name replaces
// it. The skill libraries refresh here so that `libs` is current.
void add_before_run_hook(const std::string& name, std::function<void()> hook);
void run_before_run_hooks();

} // namespace dz::python
