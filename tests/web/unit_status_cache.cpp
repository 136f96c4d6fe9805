#include "core/clock.hpp"
#include "web/status_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>

namespace {

struct ClockScope {
    std::shared_ptr<dz::ManualClock> clock = std::make_shared<dz::ManualClock>();
    ClockScope() { dz::set_clock(clock); }
    ~ClockScope() { dz::set_clock(nullptr); }
};

TEST(StatusCache, SharesOneAnswerUntilItAgesOrSomethingChanges) {
    ClockScope time;
    int builds = 0;
    dz::web::StatusCache cache([&] { return "v" + std::to_string(++builds); }, 0.1);
    const struct {
        double advance;
        bool invalidate;
        const char* expected;
    } steps[] = {
        {0.0, false, "v1"},  {0.05, false, "v1"}, // within the age: shared
        {0.06, false, "v2"},                      // aged: built anew
        {0.0, true, "v3"},                        // changed through the server: built at once
        {0.0, false, "v3"},
    };
    for (const auto& s : steps) {
        time.clock->advance(s.advance);
        if (s.invalidate) cache.invalidate();
        EXPECT_EQ(cache.body(), s.expected);
    }
}

// A builder that waits until released, to hold a refresh in progress.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> entered{false};
    void wait() {
        entered = true;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
};

TEST(StatusCache, AnAgedAnswerIsGivenWhileAnotherCallerRefreshesIt) {
    ClockScope time;
    Gate gate;
    std::atomic<int> builds{0};
    std::atomic<bool> hold{false};
    dz::web::StatusCache cache(
        [&] {
            const int n = ++builds;
            if (hold) gate.wait();
            return "v" + std::to_string(n);
        },
        0.1);
    EXPECT_EQ(cache.body(), "v1");
    time.clock->advance(0.2);
    hold = true;
    auto refresher = std::async(std::launch::async, [&] { return cache.body(); });
    while (!gate.entered)
        std::this_thread::yield();
    EXPECT_EQ(cache.body(), "v1"); // not blocked, not a second build
    EXPECT_EQ(builds, 2);
    // After a change, the previous answer is never given, even while the refresh is still running.
    cache.invalidate();
    hold = false;
    EXPECT_EQ(cache.body(), "v3");
    gate.release();
    EXPECT_EQ(refresher.get(), "v2");
    // The refresh that started before the change is not kept.
    EXPECT_EQ(cache.body(), "v3");
}

} // namespace
