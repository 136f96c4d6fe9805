/*
 * Three threads each run the command-line binary twice with an alarm action, while two threads
 * each create 25 alarms directly in this process. After all threads join, the set of ids in the
 * store must equal the 3×2 + 2×25 = 56 ids that were issued. A missing id would mean one writer's
 * change was overwritten by another's.
 */
#include "scheduling/alarm_store.hpp"
#include "support/binary_runner.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>
#include <set>
#include <thread>

using dz::Json;
using dz::testing::run_dozude;
using dz::testing::TempRuntime;
namespace sch = dz::scheduling;

namespace {

// `alarm` actions run by other processes through the command line and changes made in this process at the
// same moment all end up in the store: the store's lock holds across processes.
TEST(AlarmProcesses, CommandLineAndInProcessChangesLoseNothing) {
    TempRuntime rt;
    std::set<std::string> expected;
    std::vector<std::thread> threads;
    for (int p = 0; p < 3; ++p) {
        for (int i = 0; i < 2; ++i)
            expected.insert("cli-" + std::to_string(p) + "-" + std::to_string(i));
        // p is captured by value so each thread keeps its own index, and rt by reference because
        // it outlives the joined threads.
        threads.emplace_back([&rt, p] {
            for (int i = 0; i < 2; ++i) {
                Json action{
                    {"type", "alarm"},
                    {"alarm",
                     {{"id", "cli-" + std::to_string(p) + "-" + std::to_string(i)}, {"time", "06:00"}}}};
                auto run = run_dozude(rt, {"--cli-action-json", action.dump()});
                EXPECT_EQ(run.exit_code, 0) << run.err;
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        for (int i = 0; i < 25; ++i)
            expected.insert("in-" + std::to_string(t) + "-" + std::to_string(i));
        threads.emplace_back([t] {
            for (int i = 0; i < 25; ++i)
                EXPECT_TRUE(
                    sch::create_ai_alarm(
                        Json{{"id", "in-" + std::to_string(t) + "-" + std::to_string(i)}, {"time", "07:00"}})
                        .ok);
        });
    }
    for (auto& th : threads)
        th.join();
    std::set<std::string> stored;
    const Json store = sch::load_ai_alarm_store();
    for (const Json& a : store["alarms"])
        stored.insert(a["id"].get<std::string>());
    // Comparing sets catches both lost alarms and unexpected extra ones.
    EXPECT_EQ(stored, expected);
}

} // namespace
