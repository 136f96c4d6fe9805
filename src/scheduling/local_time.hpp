#pragma once
// Local calendar times of the machine's zone (TZ honoured), computed from epoch seconds of the injectable
// clock, so that tests move time instead of sleeping.
#include <optional>
#include <string>

namespace dz::scheduling {

struct LocalTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int weekday = 0; // 0 = Monday
};

LocalTime to_local(double epoch);
// Epoch seconds of a local date and time. A time that does not exist locally (skipped by a daylight-saving
// change) lands on the corresponding time after the change; a repeated one gives its first occurrence.
double from_local(int year, int month, int day, int hour, int minute, int second = 0);
// The same date shifted by whole days (calendar arithmetic, unaffected by daylight saving).
LocalTime add_days(const LocalTime& t, int days);
bool valid_date(int year, int month, int day);

std::string format_local(const LocalTime& t, const char* format); // strftime
std::string iso_minute(const LocalTime& t);                       // 2026-05-01T08:30
std::string date_text(const LocalTime& t);                        // 2026-05-01
// "YYYY-MM-DDTHH:MM[:SS]" (a blank also accepted for T) as local epoch seconds.
std::optional<double> parse_iso_local(const std::string& text);
// The same text as its local date and time fields.
std::optional<LocalTime> parse_iso_local_fields(const std::string& text);

// Epoch seconds of many local times around one moment without a zone lookup each: calendar arithmetic
// with the moment's UTC offset. Exact within 36 hours of the moment (a daylight-saving change in that span
// sends each time through from_local instead); further away it may be off by one such shift, a few hours
// at most, which callers comparing against thresholds of a day or less can ignore.
class LocalTimesNear {
  public:
    explicit LocalTimesNear(double moment);
    double epoch(const LocalTime& t) const;

  private:
    double moment_;
    long offset_;
    bool offset_steady_;
};

} // namespace dz::scheduling
