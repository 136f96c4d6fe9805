#pragma once
// The main prompt of the router: the agent's identity, the machine it runs on, the context bundle and the
// rules a model answer must follow.
#include "core/json.hpp"

#include <string>
#include <string_view>

namespace dz::agent {

// The template with its "{memory}" ... "{time_context}" placeholders.
std::string_view main_prompt_template();

// Fills the template from a context bundle in one pass: a value that itself contains "{event_data}"
// (a memory, the request) is sent as it stands. Other braces (workflow references) stay untouched.
std::string render_main_prompt(const Json& bundle, std::string_view event_type);
// The same with the event data text given (the multi-agent executor passes its own).
std::string render_main_prompt(const Json& bundle, std::string_view event_type, std::string_view event_json);

} // namespace dz::agent
