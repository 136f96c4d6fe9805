/*
 * Wires the scheduling module into the app: it registers handlers for the alarm, calendar and
 * schedule actions, plus a snapshot section that counts schedule entries and alarms. It also owns
 * three PeriodicLoops whose passes each read the injected clock. Each loop logs any std::exception
 * instead of letting it end the thread. For the scheduler loop, that handling lives in
 * run_scheduler_pass itself.
 */
#include "scheduling/register.hpp"

#include "actions/dispatch/registry.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "scheduling/alarm_store.hpp"
#include "scheduling/task_text.hpp"
#include "scheduling/timed_stores.hpp"
#include "tasks/snapshot_registry.hpp"

#include <algorithm>
#include <exception>

namespace dz::scheduling {

void run_scheduler_pass(double now) {
    try {
        // One now is shared by the three steps; a throw in one skips the steps after it until the
        // next pass.
        run_ai_alarm_reminders(now);
        run_task_reminders(now);
        run_structured_schedule(now);
    } catch (const std::exception& e) {
        log_warn(std::string("[SCHEDULER][loop_error] ") + e.what(), "scheduler");
    }
}

void register_scheduling() {
    actions::register_action_handler("alarm", [](const actions::HandlerCall& call) {
        return execute_ai_alarm_runtime(call.payload, call.details);
    });
    actions::register_action_handler("calendar", [](const actions::HandlerCall& call) {
        return append_calendar_from_action(call.payload);
    });
    actions::register_action_handler("schedule", [](const actions::HandlerCall& call) {
        return append_schedule_from_action(call.payload);
    });
    // Computed each time a snapshot is taken, loading the stores afresh.
    tasks::register_snapshot_section("schedule", [] {
        return Json{{"count", load_structured_schedule().size()},
                    {"text_count", load_task_entries(task_file_path()).size()},
                    {"alarm_count", list_ai_alarms().size()},
                    {"next_alarm", next_alarm_summary()}};
    });
}

SchedulingLoops::SchedulingLoops(RequestRouter router)
    : router_(std::move(router)), scheduler_("vivi-scheduler", SCHEDULER_INTERVAL_SEC,
                                             [] { run_scheduler_pass(clock().epoch_seconds()); }),
      calendar_("vivi-calendar", CALENDAR_INTERVAL_SEC,
                [] {
                    try {
                        run_calendar_pass(clock().epoch_seconds());
                    } catch (const std::exception& e) {
                        log_warn(std::string("[CALENDAR][loop_error] ") + e.what(), "scheduler");
                    }
                }),
      summary_("vivi-daily-sum", DAILY_SUMMARY_INTERVAL_SEC, [this] {
          try {
              run_daily_summary_pass(clock().epoch_seconds(), router_);
          } catch (const std::exception& e) {
              log_warn(std::string("[DAILY_SUMMARY] ") + e.what(), "scheduler");
          }
      }) {}

void SchedulingLoops::start() {
    scheduler_.start();
    calendar_.start();
    summary_.start();
    log_info("[SCHEDULER] scheduler, calendar and daily summary loops started", "scheduler");
}

bool SchedulingLoops::stop(double window_sec) {
    // The three are asked together, so the window is shared rather than spent three times.
    const double started = clock().monotonic_seconds();
    bool ended = true;
    for (PeriodicLoop* loop : {&scheduler_, &calendar_, &summary_}) {
        const double left = std::max(0.0, window_sec - (clock().monotonic_seconds() - started));
        // stop is called before the &&, so every loop is asked to stop even after an earlier one
        // overran. With a 5 s window and a first loop taking 2 s, the second loop gets 3 s.
        ended = loop->stop(left) && ended;
    }
    return ended;
}

bool SchedulingLoops::running() const {
    return scheduler_.running() || calendar_.running() || summary_.running();
}

} // namespace dz::scheduling
