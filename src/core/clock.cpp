#include "core/clock.hpp"

#include <ctime>
#include <thread>

namespace dz {

namespace {
std::mutex g_clock_mu;
std::shared_ptr<Clock> g_clock;
Clock g_real_clock;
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
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

Clock& clock() {
    std::lock_guard lock(g_clock_mu);
    return g_clock ? *g_clock : g_real_clock;
}

void set_clock(std::shared_ptr<Clock> c) {
    std::lock_guard lock(g_clock_mu);
    g_clock = std::move(c);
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
    return static_cast<std::int64_t>(clock().epoch_seconds() * 1000.0);
}

} // namespace dz
