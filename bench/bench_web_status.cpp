// Cost of the console's status object and of the pieces it gathers, in process.
#include "actions/dispatch/dispatcher.hpp"
#include "app/registration.hpp"
#include "support/temp_runtime.hpp"
#include "tasks/task_store.hpp"
#include "web/access.hpp"
#include "web/web_control.hpp"

#include <benchmark/benchmark.h>

namespace {

// Each benchmark gets a fresh temporary runtime. Module registration runs once per process through
// the static flag, and `ensure_web_files` runs before any timed call.
struct Runtime {
    dz::testing::TempRuntime rt;
    Runtime() {
        static bool registered = false;
        if (!registered) dz::app::register_all_modules();
        registered = true;
        dz::web::ensure_web_files();
    }
};

// Each iteration builds the whole status object again, with nothing kept between calls.
void BM_StatusObject(benchmark::State& state) {
    Runtime r;
    for (auto _ : state)
        benchmark::DoNotOptimize(dz::web::build_status_object());
}
BENCHMARK(BM_StatusObject)->Unit(benchmark::kMicrosecond);

void BM_AgentStateSnapshot(benchmark::State& state) {
    Runtime r;
    for (auto _ : state)
        benchmark::DoNotOptimize(dz::tasks::get_agent_state_snapshot());
}
BENCHMARK(BM_AgentStateSnapshot)->Unit(benchmark::kMicrosecond);

// The dashboard state takes the payload reader as an argument, and here it is the dispatcher's
// `extract_actions_payload`.
void BM_DashboardState(benchmark::State& state) {
    Runtime r;
    for (auto _ : state)
        benchmark::DoNotOptimize(dz::tasks::get_agent_dashboard_state(dz::actions::extract_actions_payload));
}
BENCHMARK(BM_DashboardState)->Unit(benchmark::kMicrosecond);

// Every iteration runs on the same runtime, so all calls after the first find whatever the earlier
// calls left on disk.
void BM_SecurityFile(benchmark::State& state) {
    Runtime r;
    for (auto _ : state)
        benchmark::DoNotOptimize(dz::web::ensure_web_security_file());
}
BENCHMARK(BM_SecurityFile)->Unit(benchmark::kMicrosecond);

} // namespace

#include "pipeline/recovery_supervisor.hpp"
#include "providers/health.hpp"
#include "providers/key_diagnostics.hpp"
#include "providers/local_detection.hpp"
#include "providers/provider_config.hpp"
#include "providers/runtime_status.hpp"

namespace {

// Shared body for the captured benchmarks below. Each capture supplies a lambda that produces one
// status field, and each gets its own fresh Runtime.
template <class F> void field_bench(benchmark::State& state, F f) {
    Runtime r;
    for (auto _ : state)
        benchmark::DoNotOptimize(f());
}
BENCHMARK_CAPTURE(field_bench, active_runtime, [] {
    return dz::providers::get_active_ai_runtime();
})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(field_bench, health, [] {
    return dz::providers::provider_health_snapshot(6);
})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(field_bench, key_diagnostics, [] {
    return dz::providers::collect_provider_key_diagnostics();
})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(field_bench, error_summary, [] {
    return dz::providers::get_ai_runtime_error_summary();
})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(field_bench, local_models, [] {
    return dz::providers::detect_local_chat_providers(false);
})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(field_bench, recovery, [] {
    return dz::pipeline::recovery_summary();
})->Unit(benchmark::kMicrosecond);

} // namespace
