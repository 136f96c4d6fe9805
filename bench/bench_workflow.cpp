// Cost of the workflow runner's own work (steps, references, conditions) with an executor that does nothing.
#include "actions/workflow/workflow_runner.hpp"
#include "tasks/task_store.hpp"

#include <benchmark/benchmark.h>

namespace {

using dz::Json;

// Every action gets the same successful result. Its `data` holds n=1 and two downloaded paths,
// which give later steps values to refer to.
class NullExecutor : public dz::actions::ActionExecutor {
  public:
    Json handle_ai(const Json& action, bool) override {
        return Json{{"type", action.value("type", "x")},
                    {"ok", true},
                    {"result", "done"},
                    {"data", {{"n", 1}, {"downloaded", {"/w/a.png", "/w/b.png"}}}}};
    }
};

// Never stops a run and records nothing. The fixed task id and a snapshot with hour 12 are all
// that conditions and traces can read.
class NullHooks : public dz::actions::WorkflowHooks {
  public:
    std::string current_task_id() override { return "task_bench"; }
    void raise_if_stopped(const std::string&, std::string_view) override {}
    void trace(const std::string&, std::string_view, std::string_view, std::string_view, std::string_view,
               std::string_view) override {}
    void record_current_step(const std::string&, const std::string&) override {}
    Json state_snapshot() override { return Json{{"time", {{"hour", 12}}}}; }
};

// A run of `n` steps, each referring to the step before it by alias, shortcut and condition.
Json chained_workflow(int n) {
    Json steps = Json::array();
    for (int i = 0; i < n; ++i) {
        Json step = {{"id", "s" + std::to_string(i)}, {"type", "command"}};
        if (i == 0) {
            step["command"] = "echo start";
        } else {
            std::string prev = "s" + std::to_string(i - 1);
            // Step i refers to step i-1. For example, i=3 gives the command "echo {{s2.data.n}}
            // {{s2.downloaded_2}}" and the count "{{workflow.named.s2.data.n}}".
            step["command"] = "echo {{" + prev + ".data.n}} {{" + prev + ".downloaded_2}}";
            step["count"] = "{{workflow.named." + prev + ".data.n}}";
        }
        steps.push_back(step);
        // After every tenth step (i=9, 19, …) a condition on `workflow.last.ok` with an empty
        // `then` is added. So n=10 gives 11 entries and n=100 gives 110, which is under the
        // `max_steps` of 120.
        if (i % 10 == 9)
            steps.push_back(Json{{"if", {{"path", "workflow.last.ok"}, {"op", "=="}, {"value", true}}},
                                 {"then", Json::array()}});
    }
    return Json{{"type", "workflow"}, {"workflow", {{"max_steps", 120}, {"steps", steps}}}};
}

// The runner is rebuilt in every iteration, so no state carries over between runs. Items processed
// counts only the command steps (the range argument) times the iterations, not the added
// conditions.
void BM_RunChainedWorkflow(benchmark::State& state) {
    NullExecutor exec;
    auto hooks = std::make_shared<NullHooks>();
    Json action = chained_workflow(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        dz::actions::AgentDecisionLayer runner(exec, hooks);
        Json result = runner.run(action);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RunChainedWorkflow)->Arg(10)->Arg(100);

// With hour 19, "c" in tags, "enough" in the name and no "missing" key, all four clauses hold. So
// an `all` that stops at its first false clause still has to check each of them.
void BM_EvaluateCondition(benchmark::State& state) {
    Json st =
        Json::parse(R"({"time": {"hour": 19}, "tags": ["a", "b", "c", "d"], "name": "a long enough name"})");
    Json cond = Json::parse(R"({"all": [{"path": "time.hour", "op": ">=", "value": 18},
        {"left": "c", "op": "in", "value_path": "tags"}, {"path": "name", "op": "contains", "value": "enough"},
        {"not": {"path": "missing", "op": "exists"}}]})");
    for (auto _ : state)
        benchmark::DoNotOptimize(dz::actions::evaluate_condition(cond, st));
}
BENCHMARK(BM_EvaluateCondition);

} // namespace
