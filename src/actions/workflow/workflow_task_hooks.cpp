// The workflow runner's hooks wired to the agent task store and stop control.
#include "actions/workflow/workflow_hooks.hpp"

#include "tasks/task_store.hpp"

namespace dz::actions {

namespace {

class TaskStoreHooks : public WorkflowHooks {
  public:
    std::string current_task_id() override { return tasks::current_task_id(); }

    void raise_if_stopped(const std::string& task_id, std::string_view stage) override {
        tasks::raise_if_task_stopped(task_id, stage);
    }

    void trace(const std::string& task_id, std::string_view kind, std::string_view summary,
               std::string_view detail, std::string_view stage, std::string_view status) override {
        tasks::append_agent_trace(tasks::TraceEntry{std::string(kind), std::string(summary),
                                                    std::string(detail), std::string(stage),
                                                    std::string(status), task_id});
    }

    void record_current_step(const std::string& task_id, const std::string& title) override {
        // Outside any task there is nothing to mark (an update would start a task that nobody finishes), and
        // a run whose task has since been replaced must not mark the newer task.
        if (task_id.empty() || tasks::current_task_id() != task_id) return;
        tasks::update_agent_task(
            Json{{"stage", "executing"}, {"current_step", title}, {"status", "running"}});
    }

    Json state_snapshot() override { return tasks::get_agent_state_snapshot(); }
};

} // namespace

std::shared_ptr<WorkflowHooks> task_store_workflow_hooks() {
    static const auto hooks = std::make_shared<TaskStoreHooks>();
    return hooks;
}

} // namespace dz::actions
