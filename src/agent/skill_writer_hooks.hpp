#pragma once
// What the skill writers need of the skill library, installed by the skills module when it registers.
// Unset: creating answers "not available", no active skill counts as usable, and the prompts keep the
// interface text of the context bundle.
#include "core/json.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dz::agent {

inline constexpr std::string_view SKILL_CREATE_NOT_AVAILABLE = "skill create not available";

// The skill operation `create` with {name, module_name, python_code, readme}: (ok, result record).
using SkillCreator = std::function<OpResult(const Json& request)>;
// `active_skill_entry` followed by `is_skill_meta_usable`: whether a usable active skill has this name.
using UsableSkillLookup = std::function<bool(std::string_view name)>;
// `get_lib_interfaces_text(compact=True)`.
using LibInterfacesText = std::function<std::string()>;

void set_skill_creator(SkillCreator fn);
void set_usable_skill_lookup(UsableSkillLookup fn);
void set_lib_interfaces_text(LibInterfacesText fn);

// The installed operations, with the unset answers described above.
OpResult create_skill_via_library(const Json& request);
bool usable_active_skill_exists(std::string_view name);
std::optional<std::string> fresh_lib_interfaces_text(); // nullopt when nobody installed it

} // namespace dz::agent
