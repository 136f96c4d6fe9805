#pragma once
// The orderly shutdown (`request_vivi_shutdown`) and its final exit timer.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace dz::app {

inline constexpr double SHUTDOWN_STEP_DELAY_GUI_SEC = 0.18;
inline constexpr double SHUTDOWN_STEP_DELAY_SEC = 0.1;
inline constexpr double SHUTDOWN_EXIT_TIMER_SEC = 2.5;

// (accepted, message): (true, "shutdown requested") once, (false, "shutdown already requested") after.
std::pair<bool, std::string> request_vivi_shutdown(std::string_view reason = "user request");
bool shutdown_requested(); // true once request_vivi_shutdown has accepted a request

// The window application, when one exists, runs the shutdown step on its own thread after the delay and
// answers true; without one (nullptr, or it answers false) the step runs on a timer thread.
using GuiPoster = std::function<bool(double delay_sec, std::function<void()> step)>;
void set_shutdown_gui_poster(GuiPoster poster);
// Parts of the shutdown step (hide the panel, close the orb, quit the event loop ...); failures are ignored.
void add_shutdown_step(std::function<void()> step);
// How the process ends; tests replace it. Default: flush and end the process at once.
void set_process_exit(std::function<void(int)> exit_fn);
// Forgets a previous request and the installed hooks (tests).
void reset_shutdown_state();

} // namespace dz::app
