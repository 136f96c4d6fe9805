// Cost of normalising model answers: a flat action, a 40-step workflow with image wiring, and a text answer
// that has to be read first. Every payload the dispatcher receives goes through this once or twice.
#include "actions/normalize/normalize.hpp"

#include "core/json.hpp"

#include <benchmark/benchmark.h>

using dz::Json;

namespace {

Json workflow_payload() {
    Json steps = Json::array();
    for (int i = 0; i < 10; ++i) {
        std::string n = std::to_string(i);
        steps.push_back({{"id", "img" + n},
                         {"type", "image_search"},
                         {"image_search", {{"query", "cats " + n}, {"download", true}}}});
        steps.push_back({{"type", "download"}});
        steps.push_back({{"title", "Write report " + n}, {"goal", "summarise the pictures"}});
        steps.push_back(
            {{"if", {{"path", "state.time.hour"}}}, {"then", {{"type", "shell"}, {"command", "echo " + n}}}});
    }
    return {{"type", "workflow"}, {"workflow", {{"name", "bench"}, {"steps", steps}}}};
}

void BM_NormalizeFlatAction(benchmark::State& state) {
    Json payload = {{"type", "shell"}, {"command", "ls -la"}};
    for (auto _ : state)
        benchmark::DoNotOptimize(dz::actions::normalize_agent_output(payload, "list files"));
}
BENCHMARK(BM_NormalizeFlatAction);

void BM_NormalizeWorkflow40Steps(benchmark::State& state) {
    Json payload = workflow_payload();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            dz::actions::normalize_agent_output(payload, "整理成報告存到 outputs/cats.docx"));
}
BENCHMARK(BM_NormalizeWorkflow40Steps);

void BM_NormalizeTextAnswer(benchmark::State& state) {
    Json payload = "Here is the plan:\n```json\n" + workflow_payload().dump() + "\n```";
    for (auto _ : state)
        benchmark::DoNotOptimize(dz::actions::normalize_agent_output(payload, "cats report"));
}
BENCHMARK(BM_NormalizeTextAnswer);

} // namespace
