#pragma once
// The multi-agent route of complex requests (planner, skill writers, executor) and the repair role run
// after actions failed. Nothing is executed here: the caller executes the payload.
#include "core/json.hpp"

#include <string>
#include <string_view>

namespace dz::agent {

// Fills the `{name}` placeholders of the roles from a context bundle field: texts as they are, other
// values as compact JSON, missing ones as "".
std::string bundle_text(const Json& bundle, std::string_view key);

// The request text of event data: the first non-blank text of `text`, `message`, `prompt`, `query`, `task`.
std::string event_request_text(const Json& event_data);

// `run_multi_agent_pipeline`: (true, payload with agent metadata) or (false, error text). A stop of the
// task raises TaskCancelledError at the next poll between roles.
OpResult run_multi_agent_pipeline(std::string_view event_type, const Json& event_data, const Json& bundle);

// `run_agent_repair_pipeline`: (true, the repair payload: parsed JSON or the raw text) or (false, error).
OpResult run_agent_repair_pipeline(std::string_view original_request, const Json& failed_payload,
                                   const Json& failures);

} // namespace dz::agent
