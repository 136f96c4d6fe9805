#include "scheduling/register.hpp"

#include "actions/registry.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "scheduling/alarm_store.hpp"
#include "scheduling/periodic_loop.hpp"
#include "tasks/snapshot_registry.hpp"

#include <exception>

namespace dz::scheduling {

namespace {

struct Loops {
    PeriodicLoop scheduler{"vivi-scheduler", SCHEDULER_INTERVAL_SEC,
                           [] { run_scheduler_pass(clock().epoch_seconds()); }};
};

Loops& loops() {
    static Loops* l = new Loops; // outlives a pass still running at process exit
    return *l;
}

} // namespace

void run_scheduler_pass(double now) {
    try {
        run_ai_alarm_reminders(now);
    } catch (const std::exception& e) {
        log_warn(std::string("[SCHEDULER][loop_error] ") + e.what(), "scheduler");
    }
}

void register_scheduling() {
    actions::register_action_handler("alarm", [](const actions::HandlerCall& call) {
        return execute_ai_alarm_runtime(call.payload, call.details);
    });
    tasks::register_snapshot_section("schedule", [] {
        return Json{{"count", 0},
                    {"text_count", 0},
                    {"alarm_count", list_ai_alarms().size()},
                    {"next_alarm", next_alarm_summary()}};
    });
}

void start_scheduling_loops() {
    loops().scheduler.start();
}

bool stop_scheduling_loops(double window_sec) {
    return loops().scheduler.stop(window_sec);
}

bool scheduling_loops_running() {
    return loops().scheduler.running();
}

} // namespace dz::scheduling
