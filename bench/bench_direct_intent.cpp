// Cost of the model-free road per request: the direct intent router and the complexity assessment.
#include "agent/local/local_shortcuts.hpp"
#include "agent/routing/request_complexity.hpp"
#include "support/temp_runtime.hpp"

#include <benchmark/benchmark.h>

namespace {

// A request chained in four steps; the complexity assessment below reads the same text, so the two
// costs compare on one input.
const dz::Json kMiss = {{"text", "先下載資料，再整理成表格，然後輸出 Excel 報告，最後比較兩個月的結果"}};
// A short request that begins with a site name and a search word.
const dz::Json kHit = {{"text", "youtube搜尋 貓咪影片"}};

void BM_DirectIntentMiss(benchmark::State& state) {
    // The temporary runtime is built before the timed loop, so its setup is left out of the
    // measured time, and it lasts for the whole benchmark.
    dz::testing::TempRuntime rt;
    for (auto _ : state)
        benchmark::DoNotOptimize(dz::agent::build_direct_intent_payload("web_chat", kMiss));
}
BENCHMARK(BM_DirectIntentMiss);

void BM_DirectIntentHit(benchmark::State& state) {
    dz::testing::TempRuntime rt;
    for (auto _ : state)
        benchmark::DoNotOptimize(dz::agent::build_direct_intent_payload("web_chat", kHit));
}
BENCHMARK(BM_DirectIntentHit);

void BM_ComplexityAssessment(benchmark::State& state) {
    dz::testing::TempRuntime rt;
    for (auto _ : state)
        benchmark::DoNotOptimize(dz::agent::assess_request_complexity("web_chat", kMiss));
}
BENCHMARK(BM_ComplexityAssessment);

} // namespace
