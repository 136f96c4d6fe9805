// Cost of the scheduler's per-pass work: parsing a large tasks.txt (done afresh every 10 s and on every
// status call and prompt) and one firing pass over a store of 1,000 alarms (load, decide, save).
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_store.hpp"
#include "core/paths.hpp"
#include "scheduling/alarm_store.hpp"
#include "scheduling/local_time.hpp"
#include "scheduling/task_text.hpp"
#include "support/temp_runtime.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

using dz::Json;
namespace sch = dz::scheduling;

namespace {

// Cycles through the ten forms and appends the line index, so no two lines are identical. For
// example, lines=12 gives forms 0 to 9 with suffixes 0 to 9, then forms 0 and 1 again with
// suffixes 10 and 11.
std::string big_task_file(int lines) {
    static const char* forms[] = {"今天 19:30 倒垃圾",
                                  "明天：08:00 開會",
                                  "週三 9點 看牙醫",
                                  "3/1 看醫生",
                                  "明天",
                                  "  - 晚上 8點半 看電影",
                                  "[2026-03-02 09:00:00] 09:30 買牛奶 | 超市",
                                  "# 註解",
                                  "2026/3/10 10：15 繳費",
                                  "今天 下午 3點 打電話"};
    std::string text;
    for (int i = 0; i < lines; ++i)
        text += std::string(forms[i % 10]) + " " + std::to_string(i) + "\n";
    return text;
}

// `now` is fixed at 2026-03-02 10:00 local, so relative words such as today, tomorrow or a weekday
// resolve the same way in every run. The counter reports the entry count from the last parse,
// which shows if parsing starts keeping or dropping lines.
void BM_ParseTasksText5000Lines(benchmark::State& state) {
    const std::string text = big_task_file(5000);
    const double now = sch::from_local(2026, 3, 2, 10, 0, 0);
    std::size_t entries = 0;
    for (auto _ : state) {
        Json parsed = sch::parse_tasks_text(text, now);
        entries = parsed.size();
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ParseTasksText5000Lines)->Unit(benchmark::kMillisecond);

// Odd i gives a daily alarm with id d<i> and an HH:MM time, and even i gives a dated one with id
// o<i> at 08:00. For example, i=25 gives "01:25" (25%24=1, 25%60=25), and i=24 gives "2026-05-26
// 08:00" (2+24%27=26).
void BM_AlarmPass1000Alarms(benchmark::State& state) {
    dz::testing::TempRuntime rt;
    const double now = sch::from_local(2026, 5, 1, 12, 0, 0);
    Json alarms = Json::array();
    for (int i = 0; i < 1000; ++i) {
        Json payload = i % 2 ? Json{{"id", fmt::format("d{}", i)},
                                    {"time", fmt::format("{:02d}:{:02d}", i % 24, i % 60)}}
                             : Json{{"id", fmt::format("o{}", i)},
                                    {"time", fmt::format("2026-05-{:02d} 08:00", 2 + i % 27)}};
        // Each payload goes through `normalize_ai_alarm`, so the stored entries have the shape the
        // store produces itself rather than hand-written JSON.
        alarms.push_back(*sch::normalize_ai_alarm(payload, now).entry);
    }
    // The file is written once before timing. Each timed pass loads and saves it again, so later
    // iterations start from whatever the previous pass saved.
    dz::save_json(dz::data_file(sch::AI_ALARM_FILE), Json{{"alarms", alarms}});
    for (auto _ : state)
        benchmark::DoNotOptimize(sch::run_ai_alarm_reminders(now));
}
BENCHMARK(BM_AlarmPass1000Alarms)->Unit(benchmark::kMillisecond);

} // namespace
