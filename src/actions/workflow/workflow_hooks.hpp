#pragma once
// What the workflow runner needs from the task store: the task id, the stop poll, the trace, the current
// step and the agent-state snapshot. The real ones come from `task_store_workflow_hooks()`; tests put
// their own in.
#include "core/json.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace dz::actions {

class WorkflowHooks {
  public:
    virtual ~WorkflowHooks() = default;
    virtual std::string current_task_id() = 0;
    // Throws dz::tasks::TaskCancelledError when a stop was requested for the task.
    virtual void raise_if_stopped(const std::string& task_id, std::string_view stage) = 0;
    virtual void trace(const std::string& task_id, std::string_view kind, std::string_view summary,
                       std::string_view detail, std::string_view stage, std::string_view status) = 0;
    // Marks the task as executing the step titled `title`.
    virtual void record_current_step(const std::string& task_id, const std::string& title) = 0;
    virtual Json state_snapshot() = 0;
};

// Hooks backed by the agent task store and stop control.
std::shared_ptr<WorkflowHooks> task_store_workflow_hooks();

} // namespace dz::actions
