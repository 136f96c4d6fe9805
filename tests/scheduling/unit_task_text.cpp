/*
 * Tests for turning free-form task lines into timed entries: load_task_entries reads a file and
 * parse_tasks_text parses text, both against a reading moment given by the caller, so relative
 * words, weekday names and year-less dates resolve from that day. The fixture pins the zone to UTC
 * so that at() and the parsed local times agree, and one test switches to Europe/Berlin. Entries
 * come back ordered by time, with ties ordered by line number.
 */
#include "core/clock.hpp"
#include "scheduling/local_time.hpp"
#include "scheduling/task_text.hpp"
#include "support/temp_runtime.hpp"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

using dz::Json;
namespace sch = dz::scheduling;

namespace {

// Pins TZ to UTC for each test; TearDown unsets TZ rather than restoring an earlier value.
class TaskTextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
    // Defaults to 10:00, so at(2026, 3, 2) is Monday 2 March 2026, 10:00 UTC.
    static double at(int y, int mo, int d, int h = 10, int mi = 0) {
        return sch::from_local(y, mo, d, h, mi, 0);
    }
};

TEST_F(TaskTextTest, FixtureFileToEntries) {
    // Read on Monday 2 March 2026, 10:00.
    Json entries =
        sch::load_task_entries(DOZUDE_TEST_SOURCE_DIR "/fixtures/tasks_sample.txt", at(2026, 3, 2));
    // explicit_time is false where the line named no clock time and a default was filled in, such
    // as 09:00 for a bare date.
    struct Expected {
        int line_no;
        std::string time, task;
        bool explicit_time;
    } expected[] = {
        {6, "2026-03-01T09:00", "看醫生", false},    {14, "2026-03-02T09:30", "買牛奶 超市", true},
        {16, "2026-03-02T10:00", "散步", true},      {9, "2026-03-02T15:00", "打電話", true},
        {2, "2026-03-02T19:30", "倒垃圾", true},     {11, "2026-03-02T19:30", "倒垃圾", false},
        {10, "2026-03-02T20:00", "半 看電影", true}, {20, "2026-03-03T01:00", "午休", true},
        {3, "2026-03-03T08:00", "開會", true},       {18, "2026-03-03T08:00", "晨會", true},
        {21, "2026-03-03T12:00", "守歲", true},      {19, "2026-03-03T21:00", "讀書", true},
        {5, "2026-03-04T09:00", "看牙醫", false},    {7, "2026-03-05T09:00", "交報告", false},
        {4, "2026-03-09T09:00", "開會", true},       {8, "2026-03-10T10:15", "繳費", true},
    };
    ASSERT_EQ(entries.size(), std::size(expected)) << entries.dump(1);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Json& e = entries[i];
        const Expected& x = expected[i];
        EXPECT_EQ(e["line_no"], x.line_no) << i;
        EXPECT_EQ(e["time"], x.time) << i;
        EXPECT_EQ(e["task"], x.task) << i;
        EXPECT_EQ(e["explicit_time"], x.explicit_time) << i;
        // The date and label come from the time: "2026-03-02T19:30" gives "2026-03-02" and
        // "2026-03-02 19:30".
        EXPECT_EQ(e["date"], x.time.substr(0, 10)) << i;
        EXPECT_EQ(e["time_label"], x.time.substr(0, 10) + " " + x.time.substr(11)) << i;
    }
    EXPECT_EQ(entries[4]["raw"], "今天 19:30 倒垃圾");
    // The id is the first 16 hex digits of SHA-1 over "time with seconds|task|line number|line".
    EXPECT_EQ(entries[4]["id"], "2309be451954233c");
    // The stored raw line keeps the bracketed stamp and the "|" fields, while the entry takes
    // 09:30 from the line instead of the stamp, and its task joins the first two fields with a
    // space and drops the third.
    EXPECT_EQ(entries[1]["raw"], "[2026-03-02 09:00:00] 09:30 買牛奶 | 超市 | 備註");
}

// A year-less date already past stays in this year when read shortly after it, but rolls to next
// year a few days later (3/1 read on 3/5 gives 2027). A weekday read on that same weekday means
// the next one. Impossible dates and times give no entry.
TEST_F(TaskTextTest, DatesDependOnTheDayOfReading) {
    struct Case {
        std::string line;
        double now;
        std::string time; // empty: no entry
    } cases[] = {
        {"3/1 看醫生", at(2026, 3, 1), "2026-03-01T09:00"},
        {"3/1 看醫生", at(2026, 3, 2), "2026-03-01T09:00"},
        {"3/1 看醫生", at(2026, 3, 5), "2027-03-01T09:00"},
        {"週一 9點 開會", at(2026, 3, 2), "2026-03-09T09:00"},
        {"週三", at(2026, 3, 2), ""}, // a header alone
        {"週三 看牙醫", at(2026, 3, 2), "2026-03-04T09:00"},
        {"周日 爬山", at(2026, 3, 2), "2026-03-08T09:00"},
        {"明晚 聚餐", at(2026, 3, 2), "2026-03-03T19:30"},
        {"今晚 8點 看書", at(2026, 3, 2), "2026-03-02T20:00"},
        {"後天 早上 晨跑", at(2026, 3, 2), "2026-03-04T08:30"},
        {"昨天 7:05 補記", at(2026, 3, 2), "2026-03-01T07:05"},
        {"12/31 跨年", at(2026, 3, 2), "2026-12-31T09:00"},
        {"2/30 不存在", at(2026, 3, 2), ""},
        {"2026-04-31 不存在", at(2026, 3, 2), ""},
        {"2028/2/29 閏日", at(2026, 3, 2), "2028-02-29T09:00"},
        {"今天 23:60 不對", at(2026, 3, 2), ""},
        {"今天 晚上", at(2026, 3, 2), ""}, // nothing left of the item
        {"19：30 全形冒號", at(2026, 3, 2), "2026-03-02T19:30"},
        {"7點30分 起床", at(2026, 3, 2), "2026-03-02T07:30"},
    };
    for (const auto& c : cases) {
        // Each case is a single line with its newline, parsed on its own.
        Json entries = sch::parse_tasks_text(c.line + "\n", c.now);
        if (c.time.empty()) {
            EXPECT_TRUE(entries.empty()) << c.line << entries.dump();
            continue;
        }
        ASSERT_EQ(entries.size(), 1u) << c.line;
        EXPECT_EQ(entries[0]["time"], c.time) << c.line;
    }
}

// Read at 22:00 on 28 March, the evening before the clocks jump; the next day's 09:00 must stay
// 09:00 local.
TEST_F(TaskTextTest, DaylightSavingDayKeepsLocalTimes) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // Read the evening before the spring change: tomorrow's 09:00 is local 09:00, not 10:00.
    Json entries = sch::parse_tasks_text("明天 09:00 早午餐\n", sch::from_local(2026, 3, 28, 22, 0, 0));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["time"], "2026-03-29T09:00");
}

// The leading byte-order mark and the stray 0xFF byte are removed. A missing file gives an empty
// list, not an error.
TEST_F(TaskTextTest, UnreadableBytesAreDropped) {
    dz::testing::TempRuntime rt;
    auto path = rt.write(rt.data / "tasks.txt", "\xEF\xBB\xBF今天 10:00 \xff買菜\n");
    EXPECT_EQ(sch::read_task_file_text(path), "今天 10:00 買菜\n");
    EXPECT_EQ(sch::load_task_entries(path, at(2026, 3, 2))[0]["task"], "買菜");
    EXPECT_TRUE(sch::load_task_entries(rt.data / "missing.txt", at(2026, 3, 2)).empty());
}

} // namespace
