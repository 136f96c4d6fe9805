#pragma once
// The fixed prompt templates of the planner, skill-writer, executor and repair roles. Placeholders
// ("{user_request}", ...) are filled by plain text substitution; doubled braces are sent as they stand.
#include <string_view>

namespace dz::agent {

extern const std::string_view PLANNER_PROMPT_TEMPLATE;
extern const std::string_view SKILL_WRITER_PROMPT_TEMPLATE;
extern const std::string_view EXECUTOR_PROMPT_TEMPLATE;
extern const std::string_view REPAIR_PROMPT_TEMPLATE;

} // namespace dz::agent
