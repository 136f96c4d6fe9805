#include "agent/routing/context_bundle.hpp"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

// The time block of the context bundle names the zone its local times are in: the machine's.
TEST(TimeContext, NamesTheZoneTheLocalTimesAreIn) {
    const char* saved = std::getenv("TZ");
    const std::string before = saved ? saved : "";
    struct Case {
        const char* tz;
        const char* zone;
        const char* time; // local time of 2026-01-01 00:00 UTC there
    } cases[] = {
        {"Europe/Berlin", "Europe/Berlin", "01:00"},
        {":America/New_York", "America/New_York", "19:00"},
        {"/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo", "09:00"},
        {"UTC", "UTC", "00:00"},
    };
    for (const auto& c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        dz::Json t = dz::agent::time_context(1767225600.0);
        EXPECT_EQ(t["timezone"], c.zone) << c.tz;
        EXPECT_EQ(t["time"], c.time) << c.tz;
    }
    if (saved)
        setenv("TZ", before.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
