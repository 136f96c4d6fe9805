// A 200-action batch through execute_actions_for_web, with an agent task running (every action is traced,
// polled for a stop and recorded in the context store). Target: at most 1.5 ms per action (median).
// "ms_per_action" counts CPU time (user and system); the Time column divided by 200 is the wall time.
//   build/bench/bench_dispatch --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "actions/dispatch/dispatcher.hpp"
#include "actions/dispatch/registry.hpp"
#include "core/log.hpp"
#include "support/temp_runtime.hpp"
#include "tasks/task_store.hpp"

#include <benchmark/benchmark.h>

namespace {

constexpr int kActions = 200;

dz::Json batch_of(const dz::Json& action) {
    dz::Json actions = dz::Json::array();
    for (int i = 0; i < kActions; ++i) {
        dz::Json a = action;
        a["n"] = i;
        actions.push_back(a);
    }
    return dz::Json{{"type", "batch"}, {"actions", actions}};
}

// A store as a long-running agent has it: 20 finished tasks in the history, each with a full trace.
void fill_history() {
    for (int t = 0; t < 20; ++t) {
        dz::tasks::start_agent_task("earlier request " + std::to_string(t), "web", "web_chat");
        dz::Json trace = dz::Json::array();
        for (int i = 0; i < 80; ++i)
            trace.push_back(dz::Json{{"time", "2026-01-01 00:00:00"},
                                     {"kind", "action"},
                                     {"summary", "執行結果"},
                                     {"detail", "file / ok / {'path': 'outputs/a.txt', 'bytes': 12}"},
                                     {"stage", "executing"},
                                     {"status", "running"}});
        dz::tasks::update_agent_task(dz::Json{{"trace", trace}});
        dz::tasks::finish_agent_task("done");
    }
}

void run_batch(benchmark::State& state, const dz::Json& action, bool full_history = false) {
    dz::set_console_echo(false);
    dz::testing::TempRuntime rt;
    if (full_history) fill_history();
    dz::tasks::start_agent_task("benchmark", "web", "web_chat");
    dz::Json payload = batch_of(action);
    for (auto _ : state) {
        dz::Json results = dz::actions::execute_actions_for_web(payload, 60);
        if (results.size() != kActions) state.SkipWithError("wrong number of results");
        benchmark::DoNotOptimize(results);
    }
    // Milliseconds per action.
    state.counters["ms_per_action"] =
        benchmark::Counter(kActions * static_cast<double>(state.iterations()) / 1000.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BatchOfMessages(benchmark::State& state) {
    run_batch(state, dz::Json{{"type", "message"}, {"message", "progress update"}});
}

void BM_BatchOfHandlerActions(benchmark::State& state) {
    dz::actions::register_action_handler("file", [](const dz::actions::HandlerCall& call) {
        return dz::OpResult::success(dz::Json{{"path", dz::json_str(call.payload, "path")}, {"bytes", 12}});
    });
    run_batch(state, dz::Json{{"type", "file"}, {"file", {{"op", "read"}, {"path", "outputs/a.txt"}}}});
    dz::actions::unregister_action_handler("file");
}

// The same with the store at its largest (about 0.5 MB rewritten per trace write).
void BM_BatchOfMessagesFullHistory(benchmark::State& state) {
    run_batch(state, dz::Json{{"type", "message"}, {"message", "progress update"}}, true);
}

} // namespace

BENCHMARK(BM_BatchOfMessages)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BatchOfHandlerActions)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BatchOfMessagesFullHistory)->Unit(benchmark::kMillisecond)->MinTime(2.0);
