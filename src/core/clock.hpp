#pragma once
// Time sources and sleeping, injectable so tests never sleep for real.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dz {

class Clock {
  public:
    virtual ~Clock() = default;
    virtual double epoch_seconds() const;     // wall clock, seconds since the epoch
    virtual double monotonic_seconds() const; // for ages and time-outs
    virtual void sleep(double seconds);       // every deliberate wait goes through here
};

Clock& clock();
// Replaces the process clock (tests). Passing nullptr restores the real one.
void set_clock(std::shared_ptr<Clock> c);

// A clock whose time only moves when told to; sleeping advances it and records the wait.
class ManualClock : public Clock {
  public:
    explicit ManualClock(double epoch = 1767225600.0) : epoch_(epoch) {}
    double epoch_seconds() const override;
    double monotonic_seconds() const override;
    void sleep(double seconds) override;
    void advance(double seconds);
    std::vector<double> sleeps() const;

  private:
    mutable std::mutex mu_;
    double epoch_;
    double mono_ = 1000.0;
    std::vector<double> sleeps_;
};

// "%Y-%m-%d %H:%M:%S" in local time, of now or of the given epoch seconds.
std::string timestamp();
std::string timestamp(double epoch_seconds);
std::int64_t epoch_millis();

} // namespace dz
