#pragma once
// Creating and updating skills: the skill operations create/update, `create_lib_skill` and the
// scaffold written when no code is given.
#include "core/json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace dz::skills {

// The skill operation `create` (and its synonyms) with the fields of the `skill` action. Throws
// std::invalid_argument("skill name required") when no name can be normalised.
OpResult create_or_update_skill(const Json& request, std::string_view operation = "create");

// `create_lib_skill(name, python_code, readme, module_name, function_names)`.
OpResult create_lib_skill(const std::string& name, const std::string& python_code = "",
                          const std::string& readme = "", const Json& module_name = Json(),
                          const Json& function_names = Json());

// The scaffold module text for `module_name`, documented by `description`, with one function per
// cleaned name (`run` when none) besides `describe`.
std::string scaffold_module_text(const std::string& module_name, const std::string& description,
                                 const Json& function_names);

} // namespace dz::skills
