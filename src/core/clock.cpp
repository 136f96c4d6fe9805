/*
 * Routes every time read and deliberate wait through one process-wide clock, an atomic pointer to
 * either the real clock or an installed one. `set_clock` keeps each installed clock in a vector
 * for the life of the process, so a reference from `clock()` stays valid after replacement.
 * `ManualClock` moves only through `sleep` or `advance`, both shifting wall and monotonic time
 * together, and records each sleep. `timestamp` formats local time.
 */
#include "core/clock.hpp"

#include <atomic>
#include <ctime>
#include <thread>

namespace dz {

namespace {
Clock g_real_clock;
// Read on every time stamp by every thread, so reading takes no lock. Replaced clocks are kept alive: a
// thread may still be inside one (only tests replace the clock).
std::atomic<Clock*> g_clock{&g_real_clock};
std::mutex g_clock_mu;
std::vector<std::shared_ptr<Clock>> g_installed_clocks;
} // namespace

double Clock::epoch_seconds() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double Clock::monotonic_seconds() const {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void Clock::sleep(double seconds) {
    // Zero or negative waits return at once.
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

Clock& clock() {
    return *g_clock.load(std::memory_order_acquire);
}

void set_clock(std::shared_ptr<Clock> c) {
    std::lock_guard lock(g_clock_mu);
    // nullptr selects the real clock; the clocks installed before stay in `g_installed_clocks`.
    Clock* next = c ? c.get() : &g_real_clock;
    if (c) g_installed_clocks.push_back(std::move(c));
    g_clock.store(next, std::memory_order_release);
}

double ManualClock::epoch_seconds() const {
    std::lock_guard lock(mu_);
    return epoch_;
}

double ManualClock::monotonic_seconds() const {
    std::lock_guard lock(mu_);
    return mono_;
}

void ManualClock::sleep(double seconds) {
    std::lock_guard lock(mu_);
    sleeps_.push_back(seconds);
    // A non-positive sleep is still recorded but does not move time; `advance` moves both times by
    // any amount, negatives included.
    if (seconds > 0) {
        epoch_ += seconds;
        mono_ += seconds;
    }
}

void ManualClock::advance(double seconds) {
    std::lock_guard lock(mu_);
    epoch_ += seconds;
    mono_ += seconds;
}

std::vector<double> ManualClock::sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
}

std::string timestamp(double epoch_seconds) {
    // Fractions are cut off: 1.9 s formats as second 1. `localtime_r` is the reentrant form, so
    // threads can format at once.
    std::time_t t = static_cast<std::time_t>(epoch_seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string timestamp() {
    return timestamp(clock().epoch_seconds());
}

std::int64_t epoch_millis() {
    // Truncates toward zero: 1.2345 s gives 1234 ms.
    return static_cast<std::int64_t>(clock().epoch_seconds() * 1000.0);
}

} // namespace dz
