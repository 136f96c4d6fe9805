#pragma once
// Normalisation of action payloads into canonical action forms, and the payload tests.
#include "core/json.hpp"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dz::actions {

// Raised when a payload nests deeper than the normaliser's guard allows.
class NormalizationDepthError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `_normalize_agent_output`: pure JSON -> JSON. `request_text` is the user's request when known.
Json normalize_agent_output(const Json& payload, std::string_view request_text = "");

bool payload_has_executable_steps(const Json& payload);   // `_payload_has_executable_steps`
bool action_payload_is_actionable(const Json& payload);   // `_action_payload_is_actionable`
std::vector<std::string> collect_action_types(const Json& payload); // `_collect_action_types`

} // namespace dz::actions
