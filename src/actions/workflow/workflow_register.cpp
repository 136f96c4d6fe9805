/*
 * Registers one raw handler for each of the three container action types. Each call runs the
 * action through a new AgentDecisionLayer over a WebActionProxy and wraps the run as a web
 * ActionResult.
 */
#include "actions/workflow/workflow_register.hpp"

#include "actions/dispatch/dispatcher.hpp"
#include "actions/dispatch/registry.hpp"
#include "actions/workflow/workflow_runner.hpp"

namespace dz::actions {

Json run_workflow_action_for_web(const Json& action, const std::string& type) {
    WebActionProxy proxy;
    AgentDecisionLayer runner(proxy);
    // A stop leaves as TaskCancelledError; the dispatch frame reports it.
    return workflow_web_result(runner.run(action), type);
}

void register_workflow_runner() {
    for (const char* type : {"workflow", "agent_decision", "multi_skill"})
        register_raw_action_handler(type, [](const Json& action, const std::string& t) {
            return run_workflow_action_for_web(action, t);
        });
}

} // namespace dz::actions
