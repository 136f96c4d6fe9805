#pragma once
// The orderly shutdown (`request_vivi_shutdown`) and its final exit timer.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace dz::app {

inline constexpr double SHUTDOWN_STEP_DELAY_SEC = 0.1;
inline constexpr double SHUTDOWN_EXIT_TIMER_SEC = 2.5;

// (accepted, message): (true, "shutdown requested") once, (false, "shutdown already requested") after.
std::pair<bool, std::string> request_vivi_shutdown(std::string_view reason = "user request");
bool shutdown_requested(); // true once request_vivi_shutdown has accepted a request

// Parts of the shutdown step (hide the panel, close the orb, quit the event loop ...); failures are ignored.
void add_shutdown_step(std::function<void()> step);
// How the process ends; tests replace it. Default: flush and end the process at once.
void set_process_exit(std::function<void(int)> exit_fn);
// Forgets a previous request, the steps and the exit (tests).
void reset_shutdown_state();

} // namespace dz::app
