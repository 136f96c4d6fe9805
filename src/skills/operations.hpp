#pragma once
// The `skill` action and the skill operations beyond create/update: restore from archives, the doctor,
// the full runtime bootstrap, verify and inspect.
#include "core/json.hpp"

#include <string_view>

namespace dz::skills {

// `execute_skill_runtime`: the `skill` action (its nested object, or the action itself). Throws
// std::invalid_argument("skill name required") where an operation needs a name that cannot be normalised.
OpResult execute_skill_runtime(const Json& skill_action);

// `restore_skill_from_archive`.
OpResult restore_skill_from_archive(std::string_view name);
// `run_skill_runtime_doctor`: (overall ok, report).
OpResult run_skill_runtime_doctor(bool auto_fix = false, bool include_historical = false);
// `run_full_runtime_bootstrap`.
OpResult run_full_runtime_bootstrap(bool auto_fix = true);
// `inspect_lib_skill`: the skill operation `inspect`.
OpResult inspect_lib_skill(std::string_view name);

} // namespace dz::skills
