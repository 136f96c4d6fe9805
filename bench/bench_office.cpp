// Cost of office documents: a 10-section Word report with a table written by python-docx (no office suite
// involved; the target is at most 1.5 s), and, separately, the office suite's own start-up: a headless
// suite with a fresh profile started, connected to and ended, which every automation operation pays.
#include "core/json.hpp"
#include "office/office_child.hpp"
#include "office/office_runtime.hpp"
#include "support/temp_runtime.hpp"

#include <benchmark/benchmark.h>

using dz::Json;

namespace {

Json ten_section_report() {
    Json sections = Json::array();
    for (int i = 1; i <= 10; ++i)
        sections.push_back(
            {{"heading", "Section " + std::to_string(i)},
             {"paragraphs", {"Findings of the week, with the detail a reader needs.", "Second paragraph."}},
             {"bullets", {"first point", "second point", "third point"}},
             {"key_values", {{"Owner", "Ops"}, {"Status", "Open"}, {"Due", "Friday"}}}});
    Json rows = Json::array();
    for (int r = 0; r < 20; ++r)
        rows.push_back({"Item " + std::to_string(r), r * 3, r * 1.5, "ok"});
    sections[4]["table"] = {{"columns", {"Item", "Count", "Cost", "State"}}, {"rows", rows}};
    return Json{{"app", "word"},        {"path", "outputs/bench_report.docx"},
                {"replace", true},      {"title", "Weekly Report"},
                {"subtitle", "Bench"},  {"executive_summary", "All good."},
                {"sections", sections}, {"closing_note", "Next week."}};
}

void BM_WordReport10SectionsWithTable(benchmark::State& state) {
    dz::testing::TempRuntime rt;
    const Json action = ten_section_report();
    for (auto _ : state) {
        auto r = dz::office::execute_office_runtime(action);
        if (!r.ok) state.SkipWithError(r.result.dump().c_str());
    }
}
BENCHMARK(BM_WordReport10SectionsWithTable)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OfficeSuiteStartup(benchmark::State& state) {
    if (!dz::office::office_automation_available()) {
        state.SkipWithError("the office suite is not installed");
        return;
    }
    for (auto _ : state) {
        auto a = dz::office::run_suite_operation(Json{{"app", "probe"}});
        if (!a.ok) state.SkipWithError(a.result.dump().c_str());
    }
}
BENCHMARK(BM_OfficeSuiteStartup)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
