/*
 * Shuts the process down in a fixed order, with a flag under one mutex and the step list and exit
 * function under another. `request_vivi_shutdown` accepts only the first request. It then starts a
 * detached thread that waits `SHUTDOWN_STEP_DELAY_SEC` and runs every registered step in the order
 * added. After the steps it starts the exit timer, which calls `end_process(0)` once the timer
 * runs out. `end_process` uses the injected exit function if one is set, otherwise it flushes and
 * ends at once. `reset_shutdown_state` clears all of this state.
 */
#include "app/shutdown.hpp"

#include "core/clock.hpp"
#include "core/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace dz::app {

namespace {

std::mutex g_shutdown_lock; // guards g_shutdown_requested only
bool g_shutdown_requested = false;

std::mutex g_steps_mu; // guards g_steps and g_exit
std::vector<std::function<void()>> g_steps;
std::function<void(int)> g_exit;

// The exit function is copied under the lock and called outside it, so an exit function that
// registers steps or replaces the exit cannot deadlock on the non-recursive mutex.
void end_process(int code) {
    std::function<void(int)> exit_fn;
    {
        std::lock_guard lock(g_steps_mu);
        exit_fn = g_exit;
    }
    if (exit_fn) return exit_fn(code);
    // `_Exit` skips static destructors and atexit handlers, so buffered stdout and stderr would be
    // lost without these flushes.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

// Whatever the steps do, the process ends 2.5 s later, so that background threads cannot keep it alive.
void start_exit_timer() {
    std::thread([] {
        clock().sleep(SHUTDOWN_EXIT_TIMER_SEC);
        end_process(0);
    }).detach();
}

void shutdown_step() {
    std::vector<std::function<void()>> steps;
    {
        std::lock_guard lock(g_steps_mu);
        // The steps run on a copy, without the lock, so a step may call `add_shutdown_step`; a
        // step added during the run is not run this time.
        steps = g_steps;
    }
    for (const auto& step : steps) {
        try {
            step();
        } catch (...) {
            // each part of the step may fail on its own; the rest still runs
        }
    }
    start_exit_timer();
}

} // namespace

// The flag is tested and set under one lock, so of two racing callers exactly one gets true. An
// empty reason is logged as "user request". The steps start on another thread after the delay, so
// this returns at once.
std::pair<bool, std::string> request_vivi_shutdown(std::string_view reason) {
    {
        std::lock_guard lock(g_shutdown_lock);
        if (g_shutdown_requested) return {false, "shutdown already requested"};
        g_shutdown_requested = true;
    }
    std::string why = reason.empty() ? std::string("user request") : std::string(reason);
    log_info("[SYSTEM] shutdown requested: " + why, "system");
    std::thread([] {
        clock().sleep(SHUTDOWN_STEP_DELAY_SEC);
        shutdown_step();
    }).detach();
    return {true, "shutdown requested"};
}

bool shutdown_requested() {
    std::lock_guard lock(g_shutdown_lock);
    return g_shutdown_requested;
}

void add_shutdown_step(std::function<void()> step) {
    std::lock_guard lock(g_steps_mu);
    g_steps.push_back(std::move(step));
}

void set_process_exit(std::function<void(int)> exit_fn) {
    std::lock_guard lock(g_steps_mu);
    g_exit = std::move(exit_fn);
}

void reset_shutdown_state() {
    {
        std::lock_guard lock(g_shutdown_lock);
        g_shutdown_requested = false;
    }
    std::lock_guard lock(g_steps_mu);
    g_steps.clear();
    g_exit = nullptr;
}

} // namespace dz::app
