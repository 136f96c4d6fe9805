#pragma once
// A named background thread that runs one pass, then waits on a condition variable for its interval, so
// that a stop ends the wait at once. Each pass reads the time from the injectable clock itself.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace dz::scheduling {

class PeriodicLoop {
  public:
    PeriodicLoop(std::string name, double interval_sec, std::function<void()> pass);
    ~PeriodicLoop();
    PeriodicLoop(const PeriodicLoop&) = delete;
    PeriodicLoop& operator=(const PeriodicLoop&) = delete;

    void start(); // once; a second call while running does nothing
    // Asks the thread to stop and waits up to `window_sec`; true when it ended within the window (a pass
    // still running is left to finish on its own thread).
    bool stop(double window_sec);
    bool running() const;
    long long passes() const;

  private:
    void run(unsigned generation);

    std::string name_;
    double interval_;
    std::function<void()> pass_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool alive_ = false;
    unsigned generation_ = 0;
    long long passes_ = 0;
    std::thread thread_;
};

} // namespace dz::scheduling
