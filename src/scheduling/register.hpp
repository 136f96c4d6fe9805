#pragma once
// The scheduling module's start-up: its action handlers, snapshot sections and background loops.
#include "core/json.hpp"
#include "scheduling/daily_log.hpp"
#include "scheduling/periodic_loop.hpp"

namespace dz::scheduling {

inline constexpr double SCHEDULER_INTERVAL_SEC = 10;
inline constexpr double CALENDAR_INTERVAL_SEC = 30;
inline constexpr double DAILY_SUMMARY_INTERVAL_SEC = 60;

// Registers the `alarm` and `calendar` action handlers and the "schedule" snapshot section.
void register_scheduling();

// One pass of the scheduler loop with one `now` (epoch seconds): alarms, then text task reminders, then
// the structured schedule. An error ends the pass and is logged as "[SCHEDULER][loop_error] ...".
void run_scheduler_pass(double now);

// The scheduler, calendar and daily summary loops, which the app builds once and starts after start-up.
// `router` writes the daily summary (none: the summary loop runs but writes nothing). The router is read
// by the summary loop while it runs, so it is set once, here.
class SchedulingLoops {
  public:
    explicit SchedulingLoops(RequestRouter router);
    void start(); // each loop once; a second call while running does nothing
    // Stops them, waiting up to `window_sec` in all; true when every loop ended within it.
    bool stop(double window_sec);
    bool running() const;

  private:
    const RequestRouter router_;
    PeriodicLoop scheduler_;
    PeriodicLoop calendar_;
    PeriodicLoop summary_;
};

} // namespace dz::scheduling
