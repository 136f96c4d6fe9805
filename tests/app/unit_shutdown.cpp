/*
 * Runs one shutdown through a manual clock and a replaced process-exit callback, so the test
 * receives the exit code through a promise instead of ending. It checks that only the first
 * request is accepted and that a throwing step does not keep later steps from running. It also
 * checks which sleeps were asked of the clock and that the request's reason appears in the web
 * log.
 */
#include "app/shutdown.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>

TEST(Shutdown, SecondRequestIsRefusedAndTheProcessEndsAfterTheExitTimer) {
    // Shutdown state is process-wide; resetting it before and after keeps another test from
    // finding a request already made.
    dz::app::reset_shutdown_state();
    auto clock = std::make_shared<dz::ManualClock>();
    dz::set_clock(clock);
    auto exited = std::make_shared<std::promise<int>>(); // outlives the detached timer thread
    dz::app::set_process_exit([exited](int code) { exited->set_value(code); });
    int steps_run = 0;
    dz::app::add_shutdown_step([] { throw std::runtime_error("orb already closed"); });
    dz::app::add_shutdown_step([&steps_run] { ++steps_run; });

    auto first = dz::app::request_vivi_shutdown("web advanced settings");
    auto second = dz::app::request_vivi_shutdown();
    EXPECT_EQ(first, std::make_pair(true, std::string("shutdown requested")));
    EXPECT_EQ(second, std::make_pair(false, std::string("shutdown already requested")));
    EXPECT_TRUE(dz::app::shutdown_requested());

    auto future = exited->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(future.get(), 0);
    EXPECT_EQ(steps_run, 1); // a failing part does not stop the others
    // The step waits 0.1 s without a window application, then the exit timer 2.5 s.
    EXPECT_EQ(clock->sleeps(), (std::vector<double>{0.1, 2.5}));
    bool logged = false;
    for (const auto& rec : dz::get_web_logs(1200))
        if (rec["text"] == "[SYSTEM] shutdown requested: web advanced settings") logged = true;
    EXPECT_TRUE(logged);
    dz::app::reset_shutdown_state();
    dz::set_clock(nullptr);
}
