#pragma once
// `AgentDecisionLayer`: runs workflow, multi_skill and agent_decision actions step by step through an
// executor, keeping every result, resolving references before each step, and reporting a plan table.
#include "actions/dispatch/dispatcher.hpp"
#include "actions/workflow/workflow_hooks.hpp"
#include "actions/workflow/workflow_refs.hpp"
#include "core/json.hpp"

#include <memory>
#include <string>

namespace dz::actions {

class AgentDecisionLayer {
  public:
    static constexpr int max_depth = 8;
    static constexpr int default_max_steps = 30;
    static constexpr int max_max_steps = 120;
    static constexpr int default_loop_limit = 6;
    static constexpr int max_loop_limit = 20;
    static constexpr std::size_t plan_preview_limit = 12;

    explicit AgentDecisionLayer(ActionExecutor& executor,
                                std::shared_ptr<WorkflowHooks> hooks = task_store_workflow_hooks());

    // The run result. A requested stop leaves as dz::tasks::TaskCancelledError; other errors become
    // a failed run result.
    Json run(const Json& action);
    // At most 12 lines: the body's plan, else the titles of its steps.
    Json preview_plan(const Json& action);

  private:
    // The body to run, or null for an invalid payload.
    Json resolve_body(const Json& action, const std::string& type);
    Json decision_body(const Json& decision);
    Json preview_of_body(const Json& body) const;

    bool run_steps(const Json& list, int depth); // answers whether the run halted
    bool run_step(const Json& step, int depth);
    bool run_conditional(const Json& step, int depth);
    bool run_loop(const Json& step, int depth);
    bool run_action_step(const Json& step, const std::string& title);
    void note_skipped(const Json& steps, std::size_t from, const std::string& reason);

    ActionExecutor& executor_;
    std::shared_ptr<WorkflowHooks> hooks_;
    WorkflowRunState state_;
    SnapshotCache snapshot_;
    std::string task_id_;
    int max_steps_ = default_max_steps;
    int loop_limit_ = default_loop_limit;
    int executed_ = 0;
};

// The web-side ActionResult of a run: "result" is the run's error, else its message, else
// "executed {n} step(s)", shortened to 320; "data" is the whole run result.
Json workflow_web_result(const Json& run, const std::string& type);

} // namespace dz::actions
