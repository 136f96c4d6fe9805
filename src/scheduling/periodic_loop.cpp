/*
 * Runs a callback repeatedly on a named thread. start launches run with a fresh generation number,
 * run alternates a pass with an interruptible wait, and stop signals the condition variable and
 * waits for run to clear alive_. A stop that times out bumps the generation and detaches the
 * thread, so the stranded loop exits at its next check without touching the state of a later
 * start.
 */
#include "scheduling/periodic_loop.hpp"

#include <pthread.h>

#include <chrono>

namespace dz::scheduling {

PeriodicLoop::PeriodicLoop(std::string name, double interval_sec, std::function<void()> pass)
    : name_(std::move(name)), interval_(interval_sec), pass_(std::move(pass)) {}

PeriodicLoop::~PeriodicLoop() {
    stop(0);
    if (thread_.joinable()) thread_.detach();
}

void PeriodicLoop::start() {
    std::lock_guard lock(mu_);
    if (alive_) return;
    if (thread_.joinable()) thread_.detach();
    stop_ = false;
    alive_ = true;
    const unsigned generation = ++generation_;
    thread_ = std::thread([this, generation] { run(generation); });
    // Linux thread names hold at most 15 characters plus the terminator, hence the cut.
    pthread_setname_np(thread_.native_handle(), name_.substr(0, 15).c_str());
}

void PeriodicLoop::run(unsigned generation) {
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (stop_ || generation_ != generation) break;
        }
        pass_();
        std::unique_lock lock(mu_);
        ++passes_;
        cv_.wait_for(lock, std::chrono::duration<double>(interval_),
                     [&] { return stop_ || generation_ != generation; });
    }
    std::lock_guard lock(mu_);
    // Only the current generation clears alive_, so a loop abandoned by a timed-out stop cannot
    // mark a newer one as ended.
    if (generation_ == generation) alive_ = false;
    cv_.notify_all();
}

bool PeriodicLoop::stop(double window_sec) {
    std::unique_lock lock(mu_);
    if (!thread_.joinable()) return true;
    stop_ = true;
    cv_.notify_all();
    const bool ended = cv_.wait_for(lock, std::chrono::duration<double>(window_sec), [&] { return !alive_; });
    std::thread t = std::move(thread_);
    if (!ended) {
        ++generation_;
        alive_ = false;
        t.detach();
        return false;
    }
    lock.unlock();
    t.join();
    return true;
}

bool PeriodicLoop::running() const {
    std::lock_guard lock(mu_);
    return alive_;
}

long long PeriodicLoop::passes() const {
    std::lock_guard lock(mu_);
    return passes_;
}

} // namespace dz::scheduling
