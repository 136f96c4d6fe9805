/*
 * Checks the in-memory log ring, the AI activity state, the context event store and exception
 * formatting. Each test that writes logs or context builds a TempRuntime first, so they start from
 * a scratch runtime, and turns console echo off while logging, then back on at the end. Text
 * limits are counted in code points with cp_len, and a shortened text gains a 14-code-point
 * "...(truncated)" marker, so a limit N shows up as N + 14.
 */
#include "core/activity.hpp"
#include "core/context_store.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>
#include <thread>

using dz::Json;
using dz::testing::TempRuntime;

TEST(RuntimeLog, RingLimitsAndIds) {
    TempRuntime rt;
    dz::set_console_echo(false);
    for (int i = 0; i < 1300; ++i)
        dz::runtime_log("line " + std::to_string(i), {"warn", "system", false});
    auto all = dz::get_web_logs(5000);
    EXPECT_EQ(all.size(), 1200u);
    EXPECT_EQ(all.back()["text"], "line 1299");
    EXPECT_EQ(all.back()["level"], "WARN");
    EXPECT_EQ(all.back()["source"], "system");
    // A limit of 0 still yields the single newest line, not an empty list.
    auto newest = dz::get_web_logs(0);
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0]["text"], "line 1299");
    // A non-numeric limit and no argument both fall back to 200 lines.
    EXPECT_EQ(dz::get_web_logs("junk").size(), 200u);
    EXPECT_EQ(dz::get_web_logs().size(), 200u);
    auto last_id = newest[0]["id"].get<std::int64_t>();
    dz::clear_web_logs();
    EXPECT_EQ(dz::get_web_logs(10).size(), 0u);
    dz::runtime_log("after clear");
    // Clearing empties the ring but does not reset the id counter, so the next line takes last_id
    // + 1.
    EXPECT_EQ(dz::get_web_logs(1)[0]["id"], last_id + 1);
    dz::set_console_echo(true);
}

TEST(RuntimeLog, LongTextsAndSecretsAndPrintHook) {
    TempRuntime rt;
    dz::set_console_echo(false);
    dz::runtime_log(std::string(4000, 'x'));
    // 4000 characters are cut to 3000 code points plus the marker.
    EXPECT_EQ(dz::cp_len(dz::get_web_logs(1)[0]["text"].get<std::string>()), 3000u + 14u);
    dz::register_secret("sk-test-SECRET-123456");
    dz::runtime_log("calling with key sk-test-SECRET-123456 now");
    // Once registered, the secret is replaced by *** wherever it appears in stored text.
    EXPECT_EQ(dz::get_web_logs(1)[0]["text"], "calling with key *** now");
    dz::console_print("before hook");
    // Until the hook is installed, console_print does not reach the web log; afterwards it does,
    // with source "print".
    EXPECT_NE(dz::get_web_logs(1)[0]["text"], "before hook");
    dz::install_runtime_print_hook();
    dz::console_print("after hook");
    EXPECT_EQ(dz::get_web_logs(1)[0]["text"], "after hook");
    EXPECT_EQ(dz::get_web_logs(1)[0]["source"], "print");
    // Parts are joined with spaces in text_form style, so true prints as True and null as None.
    EXPECT_EQ(dz::join_log_parts({"a", 1, true, nullptr}), "a 1 True None");
    dz::set_console_echo(true);
}

TEST(Activity, BlankValuesFallBackToIdle) {
    // Blank phase and summary fall back to "idle" and "待命", detail is trimmed, and the
    // 300-character request is cut to 240 plus the marker.
    auto s = dz::set_ai_activity("  ", " ", " detail ", std::string(300, 'r'));
    EXPECT_EQ(s["phase"], "idle");
    EXPECT_EQ(s["summary"], "待命");
    EXPECT_EQ(s["detail"], "detail");
    EXPECT_EQ(dz::cp_len(s["request"].get<std::string>()), 240u + 14u);
    EXPECT_FALSE(s["updated_at"].get<std::string>().empty());
    dz::set_ai_activity("executing", "正在執行", "file");
    EXPECT_EQ(dz::get_ai_activity()["phase"], "executing");
    auto c = dz::clear_ai_activity();
    EXPECT_EQ(c["phase"], "idle");
    EXPECT_EQ(c["summary"], "待命");
    EXPECT_EQ(c["detail"], "");
}

TEST(ContextStore, KeepsNewest120AndShortensTexts) {
    TempRuntime rt;
    // 121 appends to a store that keeps 120: "event 0" is dropped, the default event type is
    // "message", and no "extra" key is stored when none is given.
    for (int i = 0; i < 121; ++i)
        dz::append_context_event("user", "event " + std::to_string(i));
    auto events = dz::load_context_store()["events"];
    ASSERT_EQ(events.size(), 120u);
    EXPECT_EQ(events.front()["text"], "event 1");
    EXPECT_EQ(events.back()["event_type"], "message");
    EXPECT_FALSE(events.back().contains("extra"));
    // The 2000-character text is cut to 1200 plus the marker, and the extra object is stored as
    // JSON text with ", " and ": " separators.
    dz::append_context_event("system", std::string(2000, 'z'), "security_policy", Json{{"type", "command"}});
    auto last = dz::get_context_snapshot(1)[0];
    EXPECT_EQ(dz::cp_len(last["text"].get<std::string>()), 1200u + 14u);
    EXPECT_EQ(last["extra"], "{\"type\": \"command\"}");
    // With no argument the snapshot returns the newest 18 events.
    EXPECT_EQ(dz::get_context_snapshot().size(), 18u);
    dz::clear_context_store();
    EXPECT_EQ(dz::load_context_store()["events"].size(), 0u);
}

TEST(ContextStore, ConcurrentAppendsLoseNothing) {
    TempRuntime rt;
    std::vector<std::thread> threads;
    // 4 threads × 25 appends = 100 events, under the 120 cap, so a total of exactly 100 shows no
    // append was lost to a race.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 25; ++i)
                dz::append_context_event("user", std::to_string(t) + ":" + std::to_string(i));
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(dz::load_context_store()["events"].size(), 100u);
}

TEST(Errors, DescriptionCarriesTypeAndMessage) {
    std::runtime_error e("boom");
    EXPECT_EQ(dz::format_exception_safe(e), "std::runtime_error: boom");
    TempRuntime rt;
    dz::set_console_echo(false);
    // The tag is put in brackets before the "type: message" text, and the line is logged at ERROR
    // under the given source.
    auto msg = dz::log_exception_safe("CLI_MODE", e, "cli");
    EXPECT_EQ(msg, "[CLI_MODE] std::runtime_error: boom");
    EXPECT_EQ(dz::get_web_logs(1)[0]["level"], "ERROR");
    EXPECT_EQ(dz::get_web_logs(1)[0]["source"], "cli");
    dz::set_console_echo(true);
}
