/*
 * Tests the scheduler's timed passes: reminders from the task text file, the structured
 * schedule.json, calendar notices, the midnight daily summary, the capped schedule context for
 * prompts, and PeriodicLoop. Each pass takes an explicit epoch. The fixture installs a ManualClock
 * at 12:00 on 1 May 2026 UTC and a TempRuntime, so every file lives under rt_.data. Passes leave
 * their effects in state files, log lines and context-store events, which the tests then read
 * back.
 */
#include "core/clock.hpp"
#include "core/context_store.hpp"
#include "core/json_store.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "scheduling/alarm_store.hpp"
#include "scheduling/daily_log.hpp"
#include "scheduling/local_time.hpp"
#include "scheduling/periodic_loop.hpp"
#include "scheduling/register.hpp"
#include "scheduling/task_text.hpp"
#include "scheduling/timed_stores.hpp"
#include "support/temp_runtime.hpp"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

using dz::Json;
using dz::testing::TempRuntime;
namespace sch = dz::scheduling;

namespace {

class TimedStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        // Installs the manual clock as the process clock. TearDown resets it with nullptr so that
        // later tests do not inherit it.
        clock_ = std::make_shared<dz::ManualClock>(at(12, 0, 0));
        dz::set_clock(clock_);
    }
    void TearDown() override {
        dz::set_clock(nullptr);
        unsetenv("TZ");
        tzset();
    }
    // Always a day of May 2026, for example at(23, 59, 0, 2) is 23:59:00 on 2 May.
    static double at(int h, int mi, int s, int day = 1) { return sch::from_local(2026, 5, day, h, mi, s); }
    // Counts context-store events of one event_type across the whole store.
    static int events(const std::string& type) {
        const Json store = dz::load_context_store();
        int n = 0;
        for (const Json& ev : store["events"])
            if (ev["event_type"] == type) ++n;
        return n;
    }
    TempRuntime rt_;
    std::shared_ptr<dz::ManualClock> clock_;
};

// A reminder is spoken once its entry is at most 600 s away: 611 s is too early and exactly 600 s
// is enough. An entry that is 21 s late, or already past when first seen, is marked expired and
// never spoken.
TEST_F(TimedStoreTest, TaskRemindersWindowAndExpiry) {
    // Entries at 12:10, 12:30 and 11:40 today; a sequence of passes: (time, reminders spoken).
    rt_.write(rt_.data / "tasks.txt", "今天 12:10 開會\n今天 12:30 打電話\n今天 11:40 已過\n");
    struct Case {
        double when;
        int spoken;
    } cases[] = {
        {at(11, 59, 59), 0}, // 12:10 is 611 s away; 11:40 is 20 min past: expired silently
        {at(12, 0, 0), 1},   // 12:10 is 600 s away
        {at(12, 5, 0), 0},   // already reminded
        {at(12, 30, 21), 0}, // 12:30 missed by 21 s: never spoken
        {at(12, 46, 0), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sch::run_task_reminders(c.when), c.spoken) << dz::timestamp(c.when);
    // Collapses the reminder state to time → status, so the check does not depend on entry ids.
    Json state = sch::load_task_reminder_state()["reminded"];
    std::map<std::string, std::string> by_time;
    for (auto it = state.begin(); it != state.end(); ++it)
        by_time[(*it)["time"]] = (*it)["status"];
    EXPECT_EQ(by_time, (std::map<std::string, std::string>{{"2026-05-01T11:40", "expired"},
                                                           {"2026-05-01T12:10", "reminded"},
                                                           {"2026-05-01T12:30", "expired"}}));
    EXPECT_EQ(events("task_reminder"), 1);
    // Saving the file anew forgets the state: the entries are read again, ids of lines gone are dropped.
    ASSERT_TRUE(sch::replace_task_file_text("今天 12:50 新事\n"));
    EXPECT_EQ(sch::run_task_reminders(at(12, 46, 0)), 1);
    EXPECT_EQ(sch::load_task_reminder_state()["reminded"].size(), 1u);
}

// Entries 3 and 4 both lie within 30 s ahead of 12:00. The pass runs one of them and removes it
// from the file. Entry 3 goes first even though entry 4 is earlier. The third pass finds nothing.
// The late entry and the entry with an unreadable time stay in the file.
TEST_F(TimedStoreTest, StructuredScheduleRunsOneEntryWithinThirtySeconds) {
    rt_.write(rt_.data / "schedule.json", R"({
        "1": {"time": "2026-05-01T11:59:00", "task": "too late"},
        "2": {"time": "bad", "task": "unreadable"},
        "3": {"time": "2026-05-01T12:00:20", "task": "澆花", "device": "", "pin": null, "value": null, "pwm": 0},
        "4": {"time": "2026-05-01T12:00:10", "task": "second"}})");
    EXPECT_TRUE(sch::run_structured_schedule(at(12, 0, 0)));
    Json store = dz::load_json(rt_.data / "schedule.json");
    EXPECT_FALSE(store.contains("3"));
    EXPECT_TRUE(store.contains("4")); // at most one per pass
    EXPECT_TRUE(sch::run_structured_schedule(at(12, 0, 0)));
    EXPECT_FALSE(sch::run_structured_schedule(at(12, 0, 0)));
    store = dz::load_json(rt_.data / "schedule.json");
    EXPECT_TRUE(store.contains("1")); // missed entries stay
    EXPECT_TRUE(store.contains("2"));
    EXPECT_EQ(events("task_reminder"), 2);
}

// Non-object payloads and blank fields are refused with these messages. The stored task keeps its
// inner tab but is trimmed, while the line written to tasks.txt collapses the whitespace to single
// spaces. The schedule entry keeps the time text as given and gets default device, pin, value and
// pwm fields.
TEST_F(TimedStoreTest, ScheduleAndCalendarActions) {
    EXPECT_EQ(sch::append_schedule_from_action(Json("x")).result, "invalid schedule payload");
    EXPECT_EQ(sch::append_schedule_from_action(Json{{"time", " "}, {"task", "x"}}).result,
              "time/task required");
    dz::OpResult r = sch::append_schedule_from_action(Json{{"time", "今天 12:05"}, {"task", " 倒 \t 垃圾 "}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.result, "倒 \t 垃圾");
    EXPECT_EQ(rt_.read(rt_.data / "tasks.txt"), "今天 12:05 倒 垃圾\n");
    Json store = dz::load_json(rt_.data / "schedule.json");
    ASSERT_EQ(store.size(), 1u);
    EXPECT_EQ(store.begin().value(), (Json{{"time", "今天 12:05"},
                                           {"task", "倒 \t 垃圾"},
                                           {"device", ""},
                                           {"pin", nullptr},
                                           {"value", nullptr},
                                           {"pwm", 0}}));

    EXPECT_EQ(sch::append_calendar_from_action(Json::array()).result, "invalid calendar payload");
    ASSERT_TRUE(
        sch::append_calendar_from_action(Json{{"title", "牙醫"}, {"time", "2026-05-01T12:20:00"}}).ok);
    clock_->advance(1);
    ASSERT_TRUE(sch::append_calendar_from_action(
                    Json{{"title", "會議"}, {"time", "2026-05-01T12:04:00"}, {"notify", 5}})
                    .ok);
    // 12:00: the meeting is 4 min away with 5 min notice; the dentist 20 min away with the default 10.
    EXPECT_TRUE(sch::run_calendar_pass(at(12, 0, 0)));
    EXPECT_FALSE(sch::run_calendar_pass(at(12, 0, 0)));
    EXPECT_TRUE(sch::run_calendar_pass(at(12, 10, 1)));
    EXPECT_EQ(dz::load_json(rt_.data / "calendar.json"), Json::object());
    EXPECT_NE(dz::get_web_logs(1200).dump().find("會議 is starting soon"), std::string::npos);
}

// The damaged schedule.json is moved aside as .corrupt and logged. The task reminder earlier in
// the same pass (12:05 is 300 s away) still ran.
TEST_F(TimedStoreTest, DamagedScheduleIsKeptAndPassesGoOn) {
    rt_.write(rt_.data / "schedule.json", "{oops");
    rt_.write(rt_.data / "tasks.txt", "今天 12:05 開會\n");
    sch::run_scheduler_pass(at(12, 0, 0));
    EXPECT_EQ(rt_.read(rt_.data / "schedule.json.corrupt"), "{oops");
    EXPECT_EQ(events("task_reminder"), 1); // the reminders before it still ran
    EXPECT_NE(dz::get_web_logs(1200).dump().find("schedule.json.corrupt"), std::string::npos);
}

// The router receives the day's log text and returns the summary message, which is written to
// daily_logs/<date>_summary.txt. A day with no log gives false. The pass fires only from 23:59 on,
// and only once a day.
TEST_F(TimedStoreTest, DailySummaryAtOneMinuteToMidnight) {
    int calls = 0;
    sch::RequestRouter router = [&](std::string_view type, const Json& data) {
        ++calls;
        EXPECT_EQ(type, "daily_summary");
        EXPECT_EQ(data["log"], "[12:00:00] RUN TASK 澆花\n");
        return Json{{"type", "message"}, {"message", "今天澆了花。"}};
    };
    EXPECT_FALSE(sch::run_daily_summary_pass(at(23, 59, 0, 2), router)); // no log that day
    sch::append_daily_log("RUN TASK 澆花", at(12, 0, 0, 3));
    EXPECT_FALSE(sch::run_daily_summary_pass(at(23, 58, 59, 3), router));
    EXPECT_TRUE(sch::run_daily_summary_pass(at(23, 59, 1, 3), router));
    EXPECT_FALSE(sch::run_daily_summary_pass(at(23, 59, 58, 3), router)); // once a day
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(rt_.read(rt_.data / "daily_logs" / "2026-05-03_summary.txt"), "今天澆了花。");
}

TEST_F(TimedStoreTest, ScheduleContextIsCappedForThePrompt) {
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "明天 " + std::to_string(10 + i / 4) + ":" + std::to_string(10 + i) + " 事項" +
                std::to_string(i) + "\n";
    text += "# " + std::string(3000, 'x') + "\n";
    rt_.write(rt_.data / "tasks.txt", text);
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(sch::create_ai_alarm(Json{{"id", "a" + std::to_string(i)}, {"time", "08:00"}}).ok);
    rt_.write(rt_.data / "schedule.json", R"({"1": {"time": "2026-05-02T08:00", "task": "x"}})");
    Json ctx = sch::build_schedule_context();
    // The context lists 32 of the 40 tasks with only id, time, task and line_no. It lists 24 of
    // the 30 alarms, while alarm_count still reports all 30.
    EXPECT_EQ(ctx["text_tasks"].size(), 32u);
    EXPECT_EQ(ctx["text_tasks"][0], (Json{{"id", ctx["text_tasks"][0]["id"]},
                                          {"time", "2026-05-02T10:10"},
                                          {"task", "事項0"},
                                          {"line_no", 1}}));
    EXPECT_EQ(ctx["ai_alarms"].size(), 24u);
    EXPECT_EQ(ctx["ai_alarms"][0]["time"], "每天 08:00");
    EXPECT_EQ(ctx["alarm_count"], 30);
    EXPECT_EQ(ctx["structured"].size(), 1u);
    EXPECT_EQ(ctx["task_file"], "tasks.txt");
    const std::string preview = ctx["task_file_preview"].get<std::string>();
    EXPECT_LT(dz::cp_len(preview), 2300u); // 2200 characters and the shortening mark
    EXPECT_EQ(preview.substr(0, 20), text.substr(0, 20));
}

// start runs the first pass right away, which the yield loop waits for. stop(2.0) must wake the
// hour-long wait and report true within 2 s, and the loop can be started again afterwards.
TEST(PeriodicLoop, StopEndsTheWaitAtOnce) {
    std::atomic<int> passes{0};
    sch::PeriodicLoop loop("test-loop", 3600, [&] { ++passes; });
    loop.start();
    while (passes.load() == 0)
        std::this_thread::yield();
    EXPECT_TRUE(loop.running());
    // An hour-long interval: only the condition variable can end it within the window.
    EXPECT_TRUE(loop.stop(2.0));
    EXPECT_FALSE(loop.running());
    EXPECT_EQ(passes.load(), 1);
    loop.start(); // a stopped loop starts again
    EXPECT_TRUE(loop.stop(2.0));
}

} // namespace
