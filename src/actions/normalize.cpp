// Temporary pass-through until the normaliser lands; the real rules replace this file.
#include "actions/normalize.hpp"

namespace dz::actions {

Json normalize_agent_output(const Json& payload, std::string_view) { return payload; }
bool payload_has_executable_steps(const Json& payload) { return payload.is_object() || payload.is_array(); }
bool action_payload_is_actionable(const Json& payload) { return payload.is_object() || payload.is_array(); }
std::vector<std::string> collect_action_types(const Json&) { return {}; }

} // namespace dz::actions
