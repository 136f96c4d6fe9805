#pragma once
// The helper names offered to Python code (the skill runtime API and the in-process extras). Modules
// register the operations they own at start-up; a name nobody registered answers a clear
// "not available" failure. Helpers that wrap a tool check the tool switch before they run.
#include "core/json.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dz::python {

struct HelperCall {
    Json args = Json::array();    // positional arguments
    Json kwargs = Json::object(); // keyword arguments
    // Argument by keyword, else by position, else null.
    const Json& arg(std::string_view name, std::size_t position) const;
};

// A pair helper answers (ok, result), which Python receives as a tuple.
using PairHelper = std::function<OpResult(const HelperCall&)>;
// A value helper answers a value, which Python receives as it is. Throwing std::exception raises in Python.
using ValueHelper = std::function<Json(const HelperCall&)>;

// The tool switch a helper wraps and the check that reads it: (allowed, reason) for the tool.
using ToolCheck = std::pair<bool, std::string> (*)(std::string_view tool);
struct ToolSwitch {
    std::string tool;          // "command", "python", "file", ...; empty: the helper wraps no tool
    ToolCheck check = nullptr; // the registering module's reading of the switch; none: every call refused
};
void register_helper(const std::string& name, PairHelper fn, ToolSwitch tool = {});
void register_value_helper(const std::string& name, ValueHelper fn, ToolSwitch tool = {});
void unregister_helper(const std::string& name); // tests
bool has_helper(std::string_view name);
std::vector<std::string> registered_helper_names();

// The 34 advertised names of `skill_runtime_info`, in their order.
const std::vector<std::string>& advertised_helper_names();
// Every helper name offered to Python code: the advertised ones, the in-process extras, then any other
// registered name.
std::vector<std::string> offered_helper_names();

struct HelperAnswer {
    bool is_pair = true;
    OpResult pair;
    Json value;
};
// Runs a helper on the calling thread. Unregistered: (false, "helper not available: {name}"); a tool switch
// that is off: (false, the refusal reason); a tool registered without its check: (false, "tool refused: no
// tool permission check is installed"). TaskCancelledError passes through.
HelperAnswer call_helper(std::string_view name, const HelperCall& call);

} // namespace dz::python
