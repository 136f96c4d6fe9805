#pragma once
// skill.json, the rules for writing skills that models are shown, and the skills text of every prompt.
#include "core/json.hpp"

#include <filesystem>
#include <string>

namespace dz::skills {

inline constexpr std::size_t SKILL_SPEC_CHARS = 16000;

std::filesystem::path skill_spec_file(); // BASE/skill.json
Json default_skill_spec();
// `ensure_skill_file`: writes the default when the file is missing; never rewrites it afterwards.
void ensure_skill_file();
// `load_skill_spec_text`: compact (prompt placeholder `skill_spec`, at most 1400 characters) or full.
std::string load_skill_spec_text(bool compact = true);
// `get_lib_interfaces_text`: compact (prompt placeholder `lib_interfaces`, at most 950 characters) or
// the full catalog with the manifest and the runtime info.
std::string get_lib_interfaces_text(bool compact = true);

} // namespace dz::skills
