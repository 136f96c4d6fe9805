/*
 * Gathers the named start-up steps and agent workers that modules register. `start_modules` first
 * prepares the web files and logs the key paths, then runs the steps in order; the first exception
 * ends the sequence and is printed. `start_modules_async` allows one such run at a time on a
 * detached thread. `run_headless_agent` blocks SIGINT and SIGTERM and registers a shutdown step
 * that stops the console and wakes the main thread. It starts the workers, the console, the
 * sequence and a signal-waiting thread, then blocks until that shutdown step runs.
 */
#include "app/startup.hpp"

#include "app/shutdown.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "web/web_control.hpp"

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

namespace dz::app {

namespace {

std::mutex g_steps_mu;
std::vector<std::pair<std::string, std::function<void()>>> g_steps;

// Guarded by `g_steps_mu` as well, like `g_steps`.
std::vector<std::pair<std::string, std::function<void()>>> g_workers;

std::mutex g_module_start_lock; // guards g_module_start_running: one start-up sequence at a time
bool g_module_start_running = false;

std::mutex g_run_mu;
std::condition_variable g_run_cv;
bool g_stop = false;

} // namespace

void add_startup_step(const std::string& name, std::function<void()> step) {
    std::lock_guard lock(g_steps_mu);
    g_steps.emplace_back(name, std::move(step));
}

void add_agent_worker(const std::string& name, std::function<void()> start) {
    std::lock_guard lock(g_steps_mu);
    g_workers.emplace_back(name, std::move(start));
}

void start_modules() {
    try {
        web::ensure_web_files();
        log_info("[PATHS] APIKEY_FILE=" + base_file("apikey.json").string(), "system");
        log_info("[PATHS] WORK_ROOT=" + work_root().string(), "system");
        std::vector<std::pair<std::string, std::function<void()>>> steps;
        {
            std::lock_guard lock(g_steps_mu);
            // The steps run on a copy, without the lock, so a step can register further steps
            // without deadlocking; those are not run in this pass.
            steps = g_steps;
        }
        for (const auto& [name, step] : steps)
            step();
    } catch (const std::exception& e) {
        console_print(format_exception_safe(e));
    }
}

void start_modules_async() {
    std::lock_guard lock(g_module_start_lock);
    if (g_module_start_running) return;
    g_module_start_running = true;
    // Detached: the process may end while the sequence still runs (background threads end with it).
    std::thread([] {
        pthread_setname_np(pthread_self(), "vivi-runtime-st"); // the OS keeps 15 bytes of the name
        start_modules();
        // The flag is cleared only after `start_modules` returns, so a call made after that starts
        // a new run.
        std::lock_guard lock(g_module_start_lock);
        g_module_start_running = false;
    }).detach();
}

// The scan starts at index 1 to skip the program name. A `DISPLAY` that is set but empty counts as
// no display, so `DISPLAY=` gives true.
bool headless_requested(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--headless") == 0) return true;
    const char* display = std::getenv("DISPLAY");
    return !display || !*display;
}

int run_headless_agent() {
    // Signals are taken by one thread with sigwait, so no handler runs inside library code.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The mask is set before any thread below is created; new threads inherit it, so only the
    // `sigwait` thread receives these signals. With SIGPIPE ignored, a write to a closed socket
    // fails with an error instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // Lives for the whole process: a request still being served at exit may outlast the stop.
    static auto* console = new web::WebConsole;
    // `g_stop` is set and notified under `g_run_mu`, so the wait at the end cannot miss it.
    add_shutdown_step([] {
        console->stop();
        std::lock_guard lock(g_run_mu);
        g_stop = true;
        g_run_cv.notify_all();
    });
    std::vector<std::pair<std::string, std::function<void()>>> workers;
    {
        std::lock_guard lock(g_steps_mu);
        workers = g_workers;
    }
    for (const auto& [name, start] : workers)
        start();
    // The workers started above have already run; the start-up sequence and signal thread are
    // never started.
    if (!console->start()) {
        log_error("[SYSTEM] the web console could not start; the agent stops", "system");
        return 2;
    }
    start_modules_async();
    std::thread([set] {
        int sig = 0;
        // Only the first of these signals is taken; a later request would get false from
        // `request_vivi_shutdown` anyway.
        if (sigwait(&set, &sig) == 0) request_vivi_shutdown(sig == SIGINT ? "SIGINT" : "SIGTERM");
    }).detach();
    log_info("[SYSTEM] DozuDE is running without windows", "system");
    std::unique_lock lock(g_run_mu);
    // The predicate covers a stop that happened before the wait and any spurious wake-up.
    g_run_cv.wait(lock, [] { return g_stop; });
    return 0;
}

} // namespace dz::app
