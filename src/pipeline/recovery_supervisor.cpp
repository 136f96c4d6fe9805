/*
 * Runs the recovery loop on one background thread, with its state kept in a single mutex-guarded
 * record. Each round reads the agent task store and processes at most one due ticket. That happens
 * when no task is running, or when the running task's timestamp is at least 420 s old. Start and
 * stop coordinate through a generation counter: a thread exits once its generation no longer
 * matches, so a thread abandoned by a timed-out stop is never mistaken for a newer one. The
 * condition variable cuts short the 20 s wait between rounds and tells a stopper that alive
 * cleared.
 */
#include "pipeline/recovery_supervisor.hpp"

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "pipeline/recovery_queue.hpp"
#include "tasks/task_store.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

namespace dz::pipeline {

namespace {

struct Supervisor {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    bool alive = false;
    unsigned generation = 0;
    std::thread thread;
    long long rounds = 0;
};

Supervisor& state() {
    static Supervisor* s = new Supervisor; // outlives a detached thread at process exit
    return *s;
}

// Seconds since the epoch of a local "%Y-%m-%d %H:%M:%S" text, or nothing.
bool parse_local_time(const std::string& text, double& out) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    if (!end) return false;
    // -1 lets mktime choose daylight-saving time itself for the local date.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return false;
    out = static_cast<double>(t);
    return true;
}

void supervisor_loop(unsigned generation) {
    Supervisor& s = state();
    for (;;) {
        {
            std::lock_guard lock(s.mu);
            // Checked before each round, so a stop or a newer generation ends the loop without
            // running another round.
            if (s.stop || s.generation != generation) break;
        }
        run_recovery_supervisor_round();
        std::unique_lock lock(s.mu);
        ++s.rounds;
        // A condition wait, not a sleep: a stop ends the wait at once.
        s.cv.wait_for(lock, std::chrono::duration<double>(RECOVERY_LOOP_INTERVAL_SEC),
                      [&] { return s.stop || s.generation != generation; });
    }
    std::lock_guard lock(s.mu);
    // Only the current generation clears alive, so an abandoned thread that ends late cannot mark
    // a newer thread as dead.
    if (s.generation == generation) s.alive = false;
    s.cv.notify_all();
}

} // namespace

Json run_recovery_supervisor_round() {
    try {
        const Json store = tasks::load_agent_task_store();
        const Json* current = json_get(store, "current");
        const Json record = current && current->is_object() ? *current : Json::object();
        const std::string status = json_str(record, "status");
        const bool running = status == "running" || status == "repairing";
        bool stale = false;
        if (running) {
            std::string stamp = json_str(record, "updated_at");
            // Falls back to created_at. A stamp that cannot be parsed leaves stale false, so a
            // running task with such a stamp blocks processing.
            if (trim(stamp).empty()) stamp = json_str(record, "created_at");
            double at = 0;
            if (parse_local_time(stamp, at)) {
                const double age = dz::clock().epoch_seconds() - at;
                // A task last updated 500 s ago is stale; one updated 300 s ago still holds back
                // the queue.
                if (age >= RECOVERY_RUNNING_STALE_SEC) {
                    stale = true;
                    log_warn("[RECOVERY][stale_task_detected] task_id=" + json_str(record, "id") +
                                 " age_sec=" + std::to_string(static_cast<long long>(age)) +
                                 " status=" + status,
                             "recovery");
                }
            }
        }
        Json round{{"task_running", running}, {"stale", stale}};
        if (!running || stale) {
            OpResult processed = process_due_recovery_ticket();
            round["processed"] = Json{{"ok", processed.ok}, {"result", processed.result}};
        }
        return round;
    } catch (const std::exception& e) {
        log_warn(std::string("[RECOVERY][loop_error] ") + e.what(), "recovery");
        return Json{{"error", e.what()}};
    }
}

void start_recovery_supervisor() {
    Supervisor& s = state();
    std::lock_guard lock(s.mu);
    // Calling start while the thread is alive does nothing.
    if (s.alive) return;
    ensure_recovery_queue_file();
    // Assigning a new thread over a joinable one would call std::terminate, so any leftover handle
    // is detached first.
    if (s.thread.joinable()) s.thread.detach();
    s.stop = false;
    s.alive = true;
    // The new thread gets its own generation, so an older detached thread stops matching and exits
    // after its round.
    const unsigned generation = ++s.generation;
    s.thread = std::thread(supervisor_loop, generation);
    // Named before start returns, so the name is there from the first look at the process.
    pthread_setname_np(s.thread.native_handle(),
                       std::string(RECOVERY_SUPERVISOR_THREAD_NAME.substr(0, 15)).c_str());
    log_info("[RECOVERY] supervisor started thread=" + std::string(RECOVERY_SUPERVISOR_THREAD_NAME),
             "recovery");
}

bool stop_recovery_supervisor(double window_sec) {
    Supervisor& s = state();
    std::unique_lock lock(s.mu);
    // A supervisor that was never started, or was already stopped, counts as ended.
    if (!s.thread.joinable()) return true;
    s.stop = true;
    s.cv.notify_all();
    // wait_for releases mu while waiting, which lets the loop reach its exit code and clear alive.
    const bool ended =
        s.cv.wait_for(lock, std::chrono::duration<double>(window_sec), [&] { return !s.alive; });
    std::thread t = std::move(s.thread);
    if (!ended) {
        // The round still runs a ticket; it ends by itself and a later start makes a new thread.
        ++s.generation;
        s.alive = false;
        t.detach();
        return false;
    }
    // Unlocking before join keeps status calls from blocking while the thread unwinds.
    lock.unlock();
    t.join();
    return true;
}

Json recovery_supervisor_status() {
    Supervisor& s = state();
    std::lock_guard lock(s.mu);
    return Json{
        {"running", s.alive}, {"thread", std::string(RECOVERY_SUPERVISOR_THREAD_NAME)}, {"rounds", s.rounds}};
}

// Combines the queue snapshot, with up to 10 pending tickets, and the supervisor status under
// "supervisor".
Json recovery_summary() {
    Json summary = recovery_queue_snapshot(10);
    summary["supervisor"] = recovery_supervisor_status();
    return summary;
}

} // namespace dz::pipeline
