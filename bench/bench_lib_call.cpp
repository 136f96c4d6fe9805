// lib_call of a trivial function of a loaded skill, after the first call (which loads the module): the
// freshness check of the skill files, the hand-over to a skill worker and the call in the interpreter.
// Reported per call: median and 90th percentile in microseconds (target: median <= 50 us).
#include "core/log.hpp"
#include "skills/library.hpp"
#include "skills/register.hpp"
#include "support/temp_runtime.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <vector>

static void BM_LibCallTrivialFunction(benchmark::State& state) {
    static dz::testing::TempRuntime rt;
    dz::set_console_echo(false);
    static bool registered = [] {
        dz::skills::register_skills();
        return true;
    }();
    benchmark::DoNotOptimize(registered);
    rt.write(rt.base / "lib_bench" / "bench.py", "def ping():\n    return 1\n");
    rt.write(rt.base / "lib_bench" / "read.txt", "Benchmark skill.");
    dz::skills::execute_lib_call("lib_bench", "ping"); // loads the module
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        dz::OpResult r = dz::skills::execute_lib_call("lib_bench", "ping");
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(r);
        micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["median_us"] = micros[micros.size() / 2];
        state.counters["p90_us"] = micros[micros.size() * 9 / 10];
    }
}
BENCHMARK(BM_LibCallTrivialFunction)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
