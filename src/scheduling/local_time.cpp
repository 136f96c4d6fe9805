/*
 * Converts between epoch seconds and local calendar fields through the C library's zone functions,
 * and does calendar arithmetic with integer day counts. It formats and parses the minute-precision
 * ISO text the schedulers store. LocalTimesNear turns many local times near one moment into epoch
 * seconds using one cached UTC offset. to_local and from_local each consult the zone; add_days,
 * date_text and iso_minute do not.
 */
#include "scheduling/local_time.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fmt/format.h>

namespace dz::scheduling {

LocalTime to_local(double epoch) {
    // Fractions are floored rather than truncated toward zero, so 1.9 falls in second 1 and -0.1
    // in second -1.
    std::time_t t = static_cast<std::time_t>(std::floor(epoch));
    std::tm tm{};
    localtime_r(&t, &tm);
    LocalTime out;
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    // tm_wday counts from Sunday; adding 6 modulo 7 makes Monday 0 and Sunday 6.
    out.weekday = (tm.tm_wday + 6) % 7;
    return out;
}

double from_local(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime decide whether daylight saving applies at that local time instead of assuming
    // either way.
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm));
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (Howard Hinnant's civil algorithms):
// date arithmetic without the zone lookups of mktime, which the parsers would otherwise pay per line.
long long days_from_civil(int y, int m, int d) {
    // Years are counted from March so that the leap day ends the year; January and February belong
    // to the year before.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy =
        (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civil_from_days(long long z, int& y, int& m, int& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe) + static_cast<int>(era * 400) + (m <= 2);
}

} // namespace

LocalTime add_days(const LocalTime& t, int days) {
    // z is negative for dates before 1970 and % keeps that sign, hence the added 7 below: z = -1
    // gives (-1 + 7 + 3) % 7 = 2, a Wednesday.
    const long long z = days_from_civil(t.year, t.month, t.day) + days;
    LocalTime out = t;
    civil_from_days(z, out.year, out.month, out.day);
    // 1970-01-01 was a Thursday (3 with Monday as 0).
    out.weekday = static_cast<int>(((z % 7) + 7 + 3) % 7);
    return out;
}

bool valid_date(int year, int month, int day) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || month < 1 || month > 12 || day < 1) return false;
    // Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int limit = days[month - 1] + (month == 2 && leap ? 1 : 0);
    return day <= limit;
}

std::string format_local(const LocalTime& t, const char* format) {
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // Converts back to strftime's Sunday-based count so that %a and %A name the right day.
    tm.tm_wday = (t.weekday + 1) % 7;
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    // strftime returns 0 when the result does not fit in 64 bytes, which gives an empty string.
    return std::string(buf, n);
}

// Written directly rather than through strftime, which takes the locale's lock on every call.
std::string iso_minute(const LocalTime& t) {
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}", t.year, t.month, t.day, t.hour, t.minute);
}
std::string date_text(const LocalTime& t) {
    return fmt::format("{:04d}-{:02d}-{:02d}", t.year, t.month, t.day);
}

std::optional<LocalTime> parse_iso_local_fields(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char sep = 0;
    int consumed = 0;
    int n = std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &consumed);
    // n counts assigned fields and %n is not counted, so 6 means date, separator, hour and minute
    // were all read; "2026-05-01 08:30" passes with sep ' '.
    if (n < 6 || (sep != 'T' && sep != ' ')) return std::nullopt;
    std::string rest = text.substr(static_cast<std::size_t>(consumed));
    if (!rest.empty()) {
        int c2 = 0;
        // Anything after the minute must start with ":SS"; "2026-05-01T08:30:15.250" gives second
        // 15.
        if (std::sscanf(rest.c_str(), ":%2d%n", &s, &c2) != 1) return std::nullopt;
        rest = rest.substr(static_cast<std::size_t>(c2));
        // Fractions of a second are accepted and dropped.
        if (!rest.empty() && rest[0] == '.') rest.clear();
        if (!rest.empty()) return std::nullopt;
    }
    // Ranges are checked after parsing, so "2026-02-30T10:00" or hour 24 is rejected rather than
    // normalised by mktime.
    if (!valid_date(y, mo, d) || h > 23 || mi > 59 || s > 59) return std::nullopt;
    LocalTime t;
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    return t;
}

std::optional<double> parse_iso_local(const std::string& text) {
    auto t = parse_iso_local_fields(text);
    if (!t) return std::nullopt;
    return from_local(t->year, t->month, t->day, t->hour, t->minute, t->second);
}

namespace {

constexpr double kSteadySpanSec = 36 * 3600.0;

long utc_offset_at(double epoch) {
    std::time_t t = static_cast<std::time_t>(std::floor(epoch));
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm_gmtoff is seconds east of UTC, so epoch() subtracts it from the wall-clock count to reach
    // UTC.
    return tm.tm_gmtoff;
}

} // namespace

// The offset counts as steady only when the same offset is found 36 hours before and 36 hours
// after the moment.
LocalTimesNear::LocalTimesNear(double moment)
    : moment_(moment), offset_(utc_offset_at(moment)),
      offset_steady_(utc_offset_at(moment - kSteadySpanSec) == offset_ &&
                     utc_offset_at(moment + kSteadySpanSec) == offset_) {}

double LocalTimesNear::epoch(const LocalTime& t) const {
    const double approx = static_cast<double>(days_from_civil(t.year, t.month, t.day)) * 86400.0 +
                          t.hour * 3600.0 + t.minute * 60.0 + t.second - static_cast<double>(offset_);
    // Times more than 36 hours away take the approximation even when the offset is unsteady; only
    // nearby ones pay for from_local. With offset 3600, local 1970-01-02 01:00 gives 86400 + 3600
    // - 3600 = 86400.
    if (offset_steady_ || std::fabs(approx - moment_) > kSteadySpanSec) return approx;
    return from_local(t.year, t.month, t.day, t.hour, t.minute, t.second);
}

} // namespace dz::scheduling
