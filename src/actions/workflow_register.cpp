/*
 * Registers one raw handler for each of workflow, agent_decision and multi_skill; every call runs
 * a fresh AgentDecisionLayer over a WebActionProxy and wraps the run result as a web action
 * result.
 */
#include "actions/workflow_register.hpp"

#include "actions/dispatcher.hpp"
#include "actions/registry.hpp"
#include "actions/workflow_runner.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

namespace dz::actions {

Json run_workflow_action_for_web(const Json& action, const std::string& type) {
    WebActionProxy proxy;
    AgentDecisionLayer runner(proxy);
    Json run = runner.run(action); // a stop leaves as TaskCancelledError; the dispatch frame reports it
    std::string text = json_str(run, "error");
    if (text.empty()) text = json_str(run, "message");
    // A run with neither error nor message, such as {"executed": 3}, reads "executed 3 step(s)"; a
    // missing count reads as 0.
    if (text.empty()) text = fmt::format("executed {} step(s)", run.value("executed", 0));
    return Json{{"type", type},
                {"ok", json_bool(run, "ok", false)},
                {"result", short_text(text, 320)},
                {"data", run}};
}

void register_workflow_runner() {
    for (const char* type : {"workflow", "agent_decision", "multi_skill"})
        register_raw_action_handler(type, [](const Json& action, const std::string& t) {
            return run_workflow_action_for_web(action, t);
        });
}

} // namespace dz::actions
