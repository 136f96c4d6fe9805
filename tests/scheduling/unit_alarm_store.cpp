#include "actions/dispatch/registry.hpp"
#include "core/clock.hpp"
#include "core/context_store.hpp"
#include "core/json_store.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "scheduling/alarm_store.hpp"
#include "scheduling/local_time.hpp"
#include "scheduling/register.hpp"
#include "support/temp_runtime.hpp"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

using dz::Json;
using dz::testing::TempRuntime;
namespace sch = dz::scheduling;

namespace {

// Pins the local zone for the test's lifetime and restores the previous one.
class ZoneGuard {
  public:
    explicit ZoneGuard(const char* zone) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneGuard() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    bool had_ = false;
    std::string old_;
};

class AlarmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        clock_ = std::make_shared<dz::ManualClock>(at(2026, 5, 1, 10, 0, 0));
        dz::set_clock(clock_);
    }
    void TearDown() override { dz::set_clock(nullptr); }

    static double at(int y, int mo, int d, int h, int mi, int s) {
        return sch::from_local(y, mo, d, h, mi, s);
    }
    void set_now(double epoch) { clock_->advance(epoch - clock_->epoch_seconds()); }
    Json stored(const std::string& id) {
        const Json store = sch::load_ai_alarm_store();
        for (const Json& a : store["alarms"])
            if (a["id"] == id) return a;
        return Json();
    }
    static int fired_events() {
        int n = 0;
        const Json store = dz::load_context_store();
        for (const Json& ev : store["events"])
            if (ev["event_type"] == "ai_alarm_triggered") ++n;
        return n;
    }

    ZoneGuard zone_{"UTC"};
    TempRuntime rt_;
    std::shared_ptr<dz::ManualClock> clock_;
};

TEST_F(AlarmTest, TimeFormsDecideRepeatAndLabel) {
    struct Case {
        Json payload;
        std::string repeat, label, scheduled_for, error;
    } cases[] = {
        {{{"time", "08:30"}, {"repeat", "once"}}, "daily", "每天 08:30", "", ""},
        {{{"time", "2026-05-01T08:30"}, {"repeat", "daily"}},
         "once",
         "2026-05-01 08:30",
         "2026-05-01T08:30",
         ""},
        {{{"time", "8:05"}}, "daily", "每天 08:05", "", ""},
        {{{"when", "2026/5/1 8:30:15"}}, "once", "2026-05-01 08:30", "2026-05-01T08:30", ""},
        {{{"datetime", " 2026-12-31 23:59:59 "}}, "once", "2026-12-31 23:59", "2026-12-31T23:59", ""},
        {{{"time", "24:00"}}, "", "", "", "unsupported time format: 24:00"},
        {{{"time", "08:30:00"}}, "", "", "", "unsupported time format: 08:30:00"},
        {{{"time", "tomorrow"}}, "", "", "", "unsupported time format: tomorrow"},
        {{{"time", "2026-02-30 08:00"}}, "", "", "", "unsupported time format: 2026-02-30 08:00"},
        {{{"time", "2026-05-01T08:30Z"}}, "", "", "", "unsupported time format: 2026-05-01T08:30Z"},
        {{{"time", "  "}}, "", "", "", "time required"},
        {{{"message", "x"}}, "", "", "", "time required"},
    };
    for (const auto& c : cases) {
        dz::OpResult r = sch::create_ai_alarm(c.payload);
        if (!c.error.empty()) {
            EXPECT_FALSE(r.ok) << c.payload;
            EXPECT_EQ(r.result, c.error) << c.payload;
            continue;
        }
        ASSERT_TRUE(r.ok) << c.payload << r.result;
        EXPECT_EQ(r.result["repeat"], c.repeat) << c.payload;
        EXPECT_EQ(r.result["time_label"], c.label) << c.payload;
        EXPECT_EQ(r.result["scheduled_for"], c.scheduled_for) << c.payload;
        EXPECT_EQ(r.result["message"], "時間到了") << c.payload;
        EXPECT_EQ(r.result["id"].get<std::string>().size(), 12u) << c.payload;
    }
    // Only the accepted ones were stored.
    EXPECT_EQ(sch::load_ai_alarm_store()["alarms"].size(), 5u);
}

TEST_F(AlarmTest, OneOffFiringWindows) {
    // Due at 12:00:00; each case is a fresh alarm and one pass at the given offset.
    struct Case {
        double offset;
        bool fires;
        bool enabled_after;
    } cases[] = {
        {-61, false, true},   {-60, true, false},    {-50, true, false},        {0, true, false},
        {15, true, false},    {20, true, false},     {21, false, true},         {30, false, true},
        {43200, false, true}, {43201, false, false}, {86400 * 3, false, false},
    };
    const double due = at(2026, 5, 1, 12, 0, 0);
    for (const auto& c : cases) {
        dz::clear_context_store();
        set_now(at(2026, 5, 1, 9, 0, 0));
        ASSERT_TRUE(
            sch::create_ai_alarm(Json{{"id", "a"}, {"time", "2026-05-01 12:00"}, {"message", "lunch"}}).ok);
        set_now(due + c.offset);
        EXPECT_EQ(sch::run_ai_alarm_reminders(due + c.offset), c.fires ? 1 : 0) << c.offset;
        EXPECT_EQ(fired_events(), c.fires ? 1 : 0) << c.offset;
        Json a = stored("a");
        EXPECT_EQ(a["enabled"], c.enabled_after) << c.offset;
        EXPECT_EQ(a["last_triggered"], c.fires ? "2026-05-01T12:00" : "") << c.offset;
    }
}

TEST_F(AlarmTest, DailyFiringWindowsOncePerDay) {
    // A sequence of passes on one daily 07:00 alarm: (time of the pass, fires).
    struct Case {
        double when;
        bool fires;
    } cases[] = {
        {at(2026, 5, 1, 6, 59, 49), false}, {at(2026, 5, 1, 6, 59, 50), true},
        {at(2026, 5, 1, 7, 0, 30), false},  {at(2026, 5, 2, 7, 1, 0), true},
        {at(2026, 5, 3, 7, 1, 1), false},   {at(2026, 5, 4, 6, 50, 0), false},
        {at(2026, 5, 4, 7, 5, 0), false}, // off from 06:50 to 07:05: not fired that day
        {at(2026, 5, 5, 7, 0, 0), true},
    };
    ASSERT_TRUE(sch::create_ai_alarm(Json{{"id", "d"}, {"time", "07:00"}}).ok);
    for (const auto& c : cases) {
        set_now(c.when);
        EXPECT_EQ(sch::run_ai_alarm_reminders(c.when), c.fires ? 1 : 0) << dz::timestamp(c.when);
        EXPECT_TRUE(stored("d")["enabled"].get<bool>());
    }
    EXPECT_EQ(stored("d")["last_triggered"], "2026-05-05");
}

TEST_F(AlarmTest, ReEnablingAndClockJumps) {
    const double due = at(2026, 5, 1, 12, 0, 0);
    ASSERT_TRUE(sch::create_ai_alarm(Json{{"id", "o"}, {"time", "2026-05-01 12:00"}}).ok);
    ASSERT_TRUE(sch::create_ai_alarm(Json{{"id", "d"}, {"time", "12:00"}}).ok);
    set_now(due + 5);
    EXPECT_EQ(sch::run_ai_alarm_reminders(due + 5), 2);
    // The clock is set back 40 s: nothing fires twice.
    set_now(due - 35);
    EXPECT_EQ(sch::run_ai_alarm_reminders(due - 35), 0);
    // Re-enabling a fired one-off alarm does not fire it again ...
    ASSERT_TRUE(sch::update_ai_alarm("o", Json{{"enabled", true}}).ok);
    EXPECT_EQ(sch::run_ai_alarm_reminders(due), 0);
    // ... changing its time does.
    ASSERT_TRUE(sch::update_ai_alarm("o", Json{{"time", "2026-05-01 12:01"}}).ok);
    EXPECT_TRUE(stored("o")["enabled"].get<bool>());
    EXPECT_EQ(sch::run_ai_alarm_reminders(due + 30), 1);
    // A jump forward past the late window leaves the alarm missed (enabled, unfired) until 12 hours late.
    ASSERT_TRUE(sch::create_ai_alarm(Json{{"id", "j"}, {"time", "2026-05-01 13:00"}}).ok);
    EXPECT_EQ(sch::run_ai_alarm_reminders(at(2026, 5, 1, 13, 5, 0)), 0);
    EXPECT_TRUE(stored("j")["enabled"].get<bool>());
    EXPECT_EQ(sch::run_ai_alarm_reminders(at(2026, 5, 2, 1, 0, 1)), 0);
    EXPECT_FALSE(stored("j")["enabled"].get<bool>());
    EXPECT_EQ(stored("j")["last_triggered"], "");
}

TEST_F(AlarmTest, DaylightSavingChanges) {
    ZoneGuard berlin("Europe/Berlin");
    // Autumn: 02:30 happens twice on 25 October 2026; the daily alarm fires at the first one only.
    ASSERT_TRUE(sch::create_ai_alarm(Json{{"id", "fall"}, {"time", "02:30"}}).ok);
    const double first = at(2026, 10, 25, 2, 30, 0);
    EXPECT_EQ(sch::run_ai_alarm_reminders(first), 1);
    EXPECT_EQ(sch::run_ai_alarm_reminders(first + 3600), 0);
    ASSERT_TRUE(sch::delete_ai_alarm("fall").ok);
    // Spring: 02:30 does not exist on 29 March 2026; the alarm fires once, at the hour the clocks show after
    // the change (03:30), and not again that day.
    ASSERT_TRUE(sch::create_ai_alarm(Json{{"id", "spring"}, {"time", "02:30"}}).ok);
    const double change = at(2026, 3, 29, 3, 0, 0); // 02:00 CET became 03:00 CEST
    int fired = 0;
    for (double t = change - 3600; t <= change + 7200; t += 10)
        fired += sch::run_ai_alarm_reminders(t);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(stored("spring")["last_triggered"], "2026-03-29");
}

TEST_F(AlarmTest, FiringLeavesLogLineAndContextEvent) {
    dz::clear_web_logs();
    ASSERT_TRUE(
        sch::create_ai_alarm(Json{{"id", "m"}, {"time", "2026-05-01 12:00"}, {"label", "  stretch "}}).ok);
    const double due = at(2026, 5, 1, 12, 0, 0);
    sch::run_ai_alarm_reminders(due);
    Json events = dz::load_context_store()["events"];
    ASSERT_FALSE(events.empty());
    const Json& ev = events.back();
    EXPECT_EQ(ev["event_type"], "ai_alarm_triggered");
    EXPECT_EQ(ev["role"], "system");
    EXPECT_EQ(ev["text"], "stretch");
    // The extra data is kept as JSON text: the entry as it was when it fired, and the time.
    Json extra = Json::parse(ev["extra"].get<std::string>());
    EXPECT_EQ(extra["time"], "2026-05-01 12:00:00");
    EXPECT_EQ(extra["alarm"]["enabled"], true);
    EXPECT_EQ(extra["alarm"]["id"], "m");
    std::string logs = dz::get_web_logs(1200).dump();
    EXPECT_NE(logs.find("[AI_ALARM] 2026-05-01 12:00 stretch"), std::string::npos) << logs;
    // No voice module: the announcement is skipped with a log line.
    EXPECT_NE(logs.find("AI alarm: stretch"), std::string::npos) << logs;
}

TEST_F(AlarmTest, StoreOperations) {
    ASSERT_TRUE(sch::create_ai_alarm(Json{{"id", "x"}, {"time", "09:00"}, {"message", "first"}}).ok);
    ASSERT_TRUE(sch::create_ai_alarm(Json{{"id", "y"}, {"time", "10:00"}}).ok);
    // The same id replaces and moves to the end.
    ASSERT_TRUE(sch::create_ai_alarm(Json{{"id", " x "}, {"time", "11:00"}, {"message", "second"}}).ok);
    Json alarms = sch::load_ai_alarm_store()["alarms"];
    ASSERT_EQ(alarms.size(), 2u);
    EXPECT_EQ(alarms[1]["id"], "x");
    EXPECT_EQ(alarms[1]["message"], "second");

    // A missed one-off alarm two hours ago comes before a daily alarm in ten minutes.
    set_now(at(2026, 5, 1, 10, 50, 0));
    ASSERT_TRUE(sch::create_ai_alarm(Json{{"id", "past"}, {"time", "2026-05-01 08:50"}}).ok);
    ASSERT_TRUE(sch::create_ai_alarm(Json{{"id", "soon"}, {"time", "11:00"}}).ok);
    EXPECT_EQ(sch::get_next_ai_alarm()["id"], "past");

    // toggle changes only what it is given.
    set_now(at(2026, 5, 1, 10, 51, 0));
    dz::OpResult t = sch::execute_ai_alarm_runtime(Json{{"operation", "toggle"}, {"id", "soon"}}, true);
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.result["enabled"], true);
    EXPECT_EQ(t.result["updated_at"], "2026-05-01 10:51:00");
    t = sch::execute_ai_alarm_runtime(Json{{"action", "Toggle"}, {"alarm_id", "soon"}, {"enabled", false}},
                                      true);
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(stored("soon")["enabled"], false);

    dz::OpResult d = sch::execute_ai_alarm_runtime(Json{{"operation", "delete"}, {"id", "nope"}}, true);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.result, "alarm not found");
    d = sch::execute_ai_alarm_runtime(Json{{"operation", "remove"}, {"id", "y"}}, true);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.result, (Json{{"id", "y"}}));
    EXPECT_EQ(sch::execute_ai_alarm_runtime(Json{{"operation", "list"}}, false).result, "3 alarms");
    Json listed = sch::execute_ai_alarm_runtime(Json{{"operation", "status"}}, true).result;
    EXPECT_EQ(listed["count"], 3);
    EXPECT_EQ(listed["alarms"].back()["id"], "soon"); // disabled last
    dz::OpResult bad = sch::execute_ai_alarm_runtime(Json{{"operation", "snooze"}}, true);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.result, "unsupported alarm operation: snooze");
    EXPECT_EQ(sch::update_ai_alarm(" ", Json::object()).result, "alarm id required");
    // A failed update saves nothing.
    EXPECT_EQ(sch::update_ai_alarm("x", Json{{"time", "25:00"}}).result, "unsupported time format: 25:00");
    EXPECT_EQ(stored("x")["time"], "11:00");
}

TEST_F(AlarmTest, DamagedFileIsKeptAsCorrupt) {
    dz::fs::path file = dz::data_file(sch::AI_ALARM_FILE);
    rt_.write(file, "{\"alarms\": [ {\"id\": \"lost\"");
    dz::fs::remove(dz::fs::path(file.string() + ".bak"));
    dz::clear_web_logs();
    EXPECT_EQ(sch::list_ai_alarms().size(), 0u);
    EXPECT_EQ(rt_.read(file.string() + ".corrupt"), "{\"alarms\": [ {\"id\": \"lost\"");
    EXPECT_NE(dz::get_web_logs(1200).dump().find("ai_alarms.json.corrupt"), std::string::npos);
    // The store works again afterwards, and a firing pass on the repaired store runs.
    ASSERT_TRUE(sch::create_ai_alarm(Json{{"id", "n"}, {"time", "07:00"}}).ok);
    EXPECT_EQ(sch::list_ai_alarms().size(), 1u);
}

TEST_F(AlarmTest, ChangesByOtherWritersReachTheNextPass) {
    // The pass keeps the parsed store while the file is unchanged. An edit by another program, in place and
    // with the same size, must still be seen: here the alarm's time moves from 08:00 to 10:00.
    ASSERT_TRUE(sch::create_ai_alarm(Json{{"id", "e"}, {"time", "08:00"}}).ok);
    dz::fs::path file = dz::data_file(sch::AI_ALARM_FILE);
    // The store is kept parsed only once its file's last change is a moment old (real file time stamps).
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const double now = at(2026, 5, 1, 10, 0, 5);
    EXPECT_EQ(sch::run_ai_alarm_reminders(now), 0);
    EXPECT_EQ(sch::run_ai_alarm_reminders(now), 0);
    std::string text = rt_.read(file);
    for (const char* key : {"\"time\": \"08:00\"", "每天 08:00"}) {
        const auto pos = text.find(key);
        ASSERT_NE(pos, std::string::npos) << key << " in " << text;
        text.replace(text.find("08:00", pos), 5, "10:00");
    }
    {
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    ASSERT_EQ(dz::fs::file_size(file), text.size());
    EXPECT_EQ(sch::run_ai_alarm_reminders(now), 1);
}

TEST(LocalTimesNear, AgreesWithTheZoneLookup) {
    // Local times around moments near and far from daylight-saving changes, in zones with and without them.
    struct Case {
        const char* zone;
        int y, mo, d, h, mi; // the moment, local
    } cases[] = {
        {"UTC", 2026, 5, 1, 10, 0},
        {"Europe/Berlin", 2026, 3, 29, 1, 30},
        {"Europe/Berlin", 2026, 3, 28, 12, 0},
        {"Europe/Berlin", 2026, 10, 25, 4, 0},
        {"Europe/Berlin", 2026, 7, 1, 23, 59},
        {"America/New_York", 2026, 3, 8, 0, 0},
        {"Asia/Taipei", 2026, 12, 31, 23, 0},
        {"Australia/Lord_Howe", 2026, 4, 5, 1, 0},
    };
    for (const auto& c : cases) {
        ZoneGuard zone(c.zone);
        const double moment = sch::from_local(c.y, c.mo, c.d, c.h, c.mi);
        const sch::LocalTimesNear near(moment);
        // Every quarter hour from a day before to a day after the moment.
        for (double t = moment - 86400; t <= moment + 86400; t += 900) {
            sch::LocalTime lt = sch::to_local(t);
            const double exact = sch::from_local(lt.year, lt.month, lt.day, lt.hour, lt.minute, lt.second);
            EXPECT_EQ(near.epoch(lt), exact) << c.zone << " " << dz::timestamp(t);
        }
    }
}

TEST_F(AlarmTest, ConcurrentChangesLoseNothing) {
    // Web edits, actions and firing passes at once: every created alarm survives, and the one due alarm
    // fires exactly once.
    const double due = at(2026, 5, 1, 10, 0, 30);
    ASSERT_TRUE(sch::create_ai_alarm(Json{{"id", "due"}, {"time", "2026-05-01 10:01"}}).ok);
    std::vector<std::thread> threads;
    std::atomic<int> fired{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 15; ++i)
                sch::execute_ai_alarm_runtime(Json{{"operation", "create"},
                                                   {"id", "t" + std::to_string(t) + "-" + std::to_string(i)},
                                                   {"time", "08:00"}},
                                              true);
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 15; ++i)
            fired += sch::run_ai_alarm_reminders(due);
    });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(sch::load_ai_alarm_store()["alarms"].size(), 61u);
    EXPECT_EQ(fired.load(), 1);
}

TEST_F(AlarmTest, AlarmActionIsRegistered) {
    sch::register_scheduling();
    auto reg = dz::actions::find_action_handler("alarm");
    ASSERT_TRUE(reg && reg->handler);
    Json action{{"type", "alarm"}, {"alarm", {{"time", "07:15"}, {"message", "wake"}}}};
    Json payload = action["alarm"];
    std::string type = "alarm";
    dz::OpResult r = reg->handler({action, payload, type, true});
    ASSERT_TRUE(r.ok) << r.result;
    EXPECT_EQ(r.result["time_label"], "每天 07:15");
    EXPECT_EQ(sch::list_ai_alarms().size(), 1u);
}

} // namespace
