#pragma once
// Seams between the request router / conversation pipeline and the multi-agent roles, installed at start-up
// by the module that provides them. Unset: the router uses a single prompt and no repair round runs.
#include "core/json.hpp"

#include <functional>
#include <string_view>

namespace dz::agent {

// `run_multi_agent_pipeline(event_type, event_data, context_bundle)`: (ok, payload) or (false, error text).
// May throw TaskCancelledError.
using MultiAgentRunner = std::function<OpResult(std::string_view, const Json&, const Json&)>;
// `run_agent_repair_pipeline(original_request, failed_payload, failures)`: (ok, repair payload) or
// (false, error text).
using RepairRunner = std::function<OpResult(std::string_view, const Json&, const Json&)>;

void set_multi_agent_runner(MultiAgentRunner runner);
void set_repair_runner(RepairRunner runner);
MultiAgentRunner multi_agent_runner(); // empty when none is installed
RepairRunner repair_runner();

} // namespace dz::agent
