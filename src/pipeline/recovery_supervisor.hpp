#pragma once
// The recovery supervisor: a background thread that processes one due ticket per round while no task is
// running (or the running one is stale), and stops promptly when asked.
#include "core/json.hpp"

#include <string_view>

namespace dz::pipeline {

// The thread's name. The OS keeps only 15 bytes of it; the status record keeps it whole.
inline constexpr std::string_view RECOVERY_SUPERVISOR_THREAD_NAME = "vivi-recovery-supervisor";
inline constexpr double RECOVERY_SUPERVISOR_STOP_WINDOW_SEC = 2.5;

// One round of the loop: {task_running, stale, processed (the processing answer, when it ran)}.
// Errors are logged as "[RECOVERY][loop_error] ..." and answered as {error}.
Json run_recovery_supervisor_round();

// `start_recovery_supervisor`: makes sure the queue file exists and starts the thread once.
void start_recovery_supervisor();
// Asks the thread to stop and waits up to `window_sec`; true when it ended within the window (a ticket
// still running is left to finish on its own).
bool stop_recovery_supervisor(double window_sec = RECOVERY_SUPERVISOR_STOP_WINDOW_SEC);
// {running, thread, rounds}.
Json recovery_supervisor_status();
// The status field "recovery_summary": the queue snapshot with the supervisor's state.
Json recovery_summary();

} // namespace dz::pipeline
