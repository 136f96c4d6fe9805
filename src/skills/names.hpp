#pragma once
// Skill names: the folder and module names made from what a model or a user wrote, the slug of an
// imported skill, and the test that keeps discovery to plain skill folder names.
#include <string>
#include <string_view>

namespace dz::skills {

inline constexpr std::string_view LIB_PREFIX = "lib_";

// `normalize_lib_folder_name`: lower case, runs of characters other than a-z, 0-9 and "_" to one "_",
// outer "_" stripped, "lib_" put in front unless present. Throws std::invalid_argument("skill name
// required") when nothing is left.
std::string normalize_lib_folder_name(std::string_view name);
// `normalize_module_name`: the same cleaning; a leading "lib_" is removed ("skill_module" when nothing
// remains). Throws std::invalid_argument("module name required") when the cleaned name is empty.
std::string normalize_module_name(std::string_view name);
// The cleaning alone (lower case, runs to "_", outer "_" stripped); may be empty.
std::string clean_identifier(std::string_view name);

// A folder name discovery may load: it begins with "lib_", names one folder (no "/", "\", NUL or
// control characters, not "." or ".."), and has something after the prefix.
bool is_plain_lib_folder_name(std::string_view name);

// The slug of an imported skill: runs of characters other than 0-9, A-Z, a-z, CJK ideographs
// U+4E00-U+9FFF, ".", "_" and "-" to "_", outer ".", "_" and "-" stripped; "skill" when empty.
std::string openclaw_slug(std::string_view name);

} // namespace dz::skills
