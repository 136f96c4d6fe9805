#pragma once
// Makes the web-side executor run "workflow", "agent_decision" and "multi_skill" actions through the
// workflow runner, with the web proxy as the runner's executor.
#include "core/json.hpp"

#include <string>

namespace dz::actions {

void register_workflow_runner();

// The ActionResult of one container action run on the web side (what the registered handlers answer).
Json run_workflow_action_for_web(const Json& action, const std::string& type);

} // namespace dz::actions
