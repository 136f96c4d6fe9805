// Cost of the per-action safety checks: the permission decision (one policy file read and parse), the
// command analysis and the repeat guard.
#include "actions/dispatch/repeat_guard.hpp"
#include "security/policy.hpp"
#include "support/temp_runtime.hpp"

#include <benchmark/benchmark.h>

using dz::Json;

// The untimed first call has already set up the policy file, so every timed iteration measures
// only the read and parse of an existing policy followed by the decision for the same command
// action.
static void BM_CheckToolPermission(benchmark::State& state) {
    dz::testing::TempRuntime rt;
    Json action = {{"type", "command"}, {"command", "ls -la"}, {"cwd", "/tmp"}};
    dz::security::check_tool_permission(action); // creates the file
    for (auto _ : state)
        benchmark::DoNotOptimize(dz::security::check_tool_permission(action));
}
BENCHMARK(BM_CheckToolPermission);

// The policy is built once in memory and the command line mixes `&&`, a pipe and `;`, so each
// iteration analyses a compound line with no file I/O.
static void BM_AnalyzeCommand(benchmark::State& state) {
    Json policy = dz::security::default_security_policy();
    std::string line = "cd /work/project && make -j2 && ./run_tests --filter unit | tee log.txt; echo done";
    for (auto _ : state)
        benchmark::DoNotOptimize(dz::security::analyze_command(line, policy));
}
BENCHMARK(BM_AnalyzeCommand);

// The guard is reset and then fed 80 distinct echo commands before timing, so timed calls run
// against a filled history. The counter `n` makes every timed command text new, so no timed call
// repeats an earlier one.
static void BM_RepeatGuardFullRing(benchmark::State& state) {
    dz::actions::reset_action_guard();
    for (int i = 0; i < 80; ++i)
        dz::actions::check_action_guard(Json{{"type", "command"}, {"command", "echo " + std::to_string(i)}});
    int n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(dz::actions::check_action_guard(
            Json{{"type", "command"}, {"command", "step " + std::to_string(n++)}}));
}
BENCHMARK(BM_RepeatGuardFullRing);
