// In-process Python: one `print(1)` run through the embedded interpreter after warm-up (namespace
// built, code compiled and run, printed text captured and logged).
#include "core/log.hpp"
#include "python/interpreter.hpp"
#include "support/temp_runtime.hpp"

#include <benchmark/benchmark.h>

static void BM_PythonInProcessPrint(benchmark::State& state) {
    static dz::testing::TempRuntime rt;
    dz::set_console_echo(false);
    dz::python::run_code("print(1)"); // warm-up: starts the interpreter
    for (auto _ : state) {
        auto r = dz::python::run_code("print(1)");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_PythonInProcessPrint)->Unit(benchmark::kMicrosecond);
