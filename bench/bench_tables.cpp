// Cost of the table action on a 1,000-row × 10-column table: loading a CSV, cleaning it (trim, header
// rule, numbers, dedupe, sort) and writing it as a workbook (python3 + openpyxl child), the whole action
// as a user would run it without the office suite; and the workbook write alone.
#include "support/temp_runtime.hpp"
#include "tables/table_ops.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

using dz::Json;
namespace tb = dz::tables;

namespace {

std::string thousand_rows_csv() {
    std::string text = "Order ID,Customer Name,City,Product,Unit Price (USD),Qty,Discount,Date,Status,Note\n";
    for (int i = 0; i < 1000; ++i)
        text += fmt::format(
            " {} ,Customer {},City {},Product {},{}.{:02d},{},{}.{},2026-03-{:02d}, ok ,note {}\n", i, i % 97,
            i % 13, i % 41, 10 + i % 90, i % 100, 1 + i % 9, i % 3, i % 10, 1 + i % 28, i);
    return text;
}

void BM_CleanCsvToXlsx1000x10(benchmark::State& state) {
    dz::testing::TempRuntime rt;
    const auto src = rt.write(rt.work / "orders.csv", thousand_rows_csv());
    const Json payload = {{"operation", "clean"},
                          {"source_path", src.string()},
                          {"output_path", (rt.work / "orders.xlsx").string()},
                          {"numeric_columns", "all_numeric_like"},
                          {"dedupe", true},
                          {"sort_by", {"city", "unit_price_usd"}}};
    for (auto _ : state) {
        auto r = tb::execute_table_runtime(payload);
        if (!r.ok || r.result["rows_after"] != 1000) state.SkipWithError(r.result.dump().c_str());
    }
}
BENCHMARK(BM_CleanCsvToXlsx1000x10)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_WriteXlsx1000x10(benchmark::State& state) {
    dz::testing::TempRuntime rt;
    Json rows = Json::array();
    for (int i = 0; i < 1000; ++i) {
        Json row = Json::array();
        for (int c = 0; c < 10; ++c)
            row.push_back(c % 2 ? Json(i * c) : Json(fmt::format("cell {}-{}", i, c)));
        rows.push_back(row);
    }
    const Json payload = {{"path", (rt.work / "w.xlsx").string()},
                          {"columns", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
                          {"rows", rows}};
    for (auto _ : state) {
        auto r = tb::execute_table_runtime(payload);
        if (!r.ok) state.SkipWithError(r.result.dump().c_str());
    }
}
BENCHMARK(BM_WriteXlsx1000x10)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
