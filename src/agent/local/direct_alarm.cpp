/*
 * Turns an alarm request in free Chinese or English text into an alarm object without a model. The
 * text must contain a trigger term; then a relative delay, a daily clock time and a one-off clock
 * time are tried in that order, and the first that parses wins. Each parser finds its time with a
 * regex, reads clock groups through read_clock, and takes the reminder text from what follows the
 * time, else from what precedes it, after dropping leading request words and day words. The result
 * carries time, message, repeat ("once" or "daily") and source.
 */
#include "agent/local/direct_alarm.hpp"

#include "agent/routing/request_terms.hpp"
#include "core/clock.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace dz::agent {

namespace {

constexpr std::string_view ALARM_TRIGGER_TERMS[] = {"提醒", "鬧鐘", "alarm", "remind", "reminder", "wake"};

// A clock time: an optional part of the day, then H:MM, H點[M分|半] or H followed by am/pm, then an
// optional am/pm. Groups (relative to the pattern's own start): 1 part of day, 2-3 H:MM, 4-6 H點,
// 7 bare hour, 8 "a" or "p".
constexpr std::string_view CLOCK_PATTERN =
    R"((?:(凌晨|清晨|早上|上午|中午|下午|傍晚|晚上|今晚)\s*)?)"
    R"((?:(?<!\d)(\d{1,2})[:：](\d{2})(?!\d))"
    R"(|(?<!\d)(\d{1,2})\s*[點点時](?:\s*(半)|(?|\s*(\d{1,2})\s*分|(\d{2})(?!\d)))?)"
    R"(|(?<!\d)(\d{1,2})(?=\s*[ap]\.?m\.?(?![a-z]))))"
    R"((?:\s*([ap])\.?m\.?(?![a-z]))?)";

struct UnitGroup {
    std::string_view units; // regex alternation, longest first
    std::int64_t seconds;
};
// Tried in this order; the first unit kind found anywhere in the text wins.
constexpr UnitGroup RELATIVE_UNITS[] = {
    {"秒鐘|秒|seconds|second|secs|sec", 1},
    {"分鐘|分|minutes|minute|mins|min", 60},
    {"小時|鐘頭|hours|hour|hrs|hr", 3600},
};
// Ten 366-day years, 316,224,000 seconds; longer delays are rejected, not clamped.
constexpr std::int64_t MAX_RELATIVE_SECONDS = 10LL * 366 * 24 * 3600;

// Words removed once from the front of the message, longest first within a family.
constexpr std::string_view LEADING_WORDS_ZH[] = {"提醒我", "提醒", "叫我", "幫我", "請在", "請"};
// Only one word is dropped, so "remind me to" must come before "remind me" and "to" or a leading
// "to" would be left in the message.
constexpr std::string_view LEADING_WORDS_EN[] = {"remind me to", "remind me", "wake me up",
                                                 "wake me",      "alarm",     "to"};

enum class Form { relative, daily, once };

const Regex& relative_regex(std::size_t i) {
    // One regex per unit group, compiled once: group 1 holds the number in "in 5 min", group 2 in
    // "5分鐘後" or "5 min later". The lookbehind keeps "in" inside "within" from matching.
    static const std::array<Regex, 3> compiled = [] {
        auto make = [](const UnitGroup& g) {
            return Regex(fmt::format(R"((?<![a-z0-9_])in\s+(\d+)\s*(?:{0})(?![a-z0-9_]))"
                                     R"(|(?<!\d)(\d+)\s*(?:{0})(?:\s*後|\s+later(?![a-z0-9_])))",
                                     g.units),
                         Regex::icase);
        };
        return std::array<Regex, 3>{make(RELATIVE_UNITS[0]), make(RELATIVE_UNITS[1]),
                                    make(RELATIVE_UNITS[2])};
    }();
    return compiled.at(i);
}

const Regex& daily_regex() {
    // Group 1 is the daily word, so the clock groups start at 2.
    static const Regex re(fmt::format(R"((每天|每日|every\s*day|daily)\s*(?:at\s+)?{})", CLOCK_PATTERN),
                          Regex::icase);
    return re;
}

// A day word before or after the clock time: group 1 before, group 10 after ("at 6pm today").
const Regex& once_regex() {
    // Group 1 is a day word before the time, groups 2 to 9 the clock, group 10 a day word after.
    static const Regex re(fmt::format(R"((?:(今天|明天|today|tomorrow)\s*)?(?:(?<![a-z])at\s+)?{})"
                                      R"((?:\s*(今天|明天|(?<![a-z])today|(?<![a-z])tomorrow)(?![a-z]))?)",
                                      CLOCK_PATTERN),
                          Regex::icase);
    return re;
}
constexpr std::size_t ONCE_DAY_AFTER_GROUP = 10;

// A day word that starts or ends the reminder text ("today to call mom", "call mom tomorrow") belongs to
// the time, not to the text; words inside the text ("準備明天的會議") stay.
const Regex& leading_day_regex() {
    static const Regex re(R"(^(今天|明天|today(?![a-z])|tomorrow(?![a-z])))", Regex::icase);
    return re;
}
const Regex& trailing_day_regex() {
    static const Regex re(R"((今天|明天|(?<![a-z])today|(?<![a-z])tomorrow)$)", Regex::icase);
    return re;
}

// Keeps English leading words whole: "to" is not dropped from "tomorrow" because a letter follows
// it.
bool is_latin_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_strip_char(char32_t c) {
    return c == U' ' || c == U'，' || c == U'。' || c == U',' || c == U':' || c == U'：' || c == U'\t' ||
           c == U'\n' || c == U'\r' || c == U'\u3000';
}

std::string strip_message(std::string_view text) {
    // Works on UTF-32 so full-width punctuation and the ideographic space are removed as whole
    // characters.
    std::u32string s = to_u32(text);
    std::size_t b = 0, e = s.size();
    while (b < e && is_strip_char(s[b]))
        ++b;
    while (e > b && is_strip_char(s[e - 1]))
        --e;
    return from_u32(std::u32string_view(s).substr(b, e - b));
}

// Removes one leading word of the lists (any case; Latin words only as whole words).
std::string drop_leading_word(std::string text, bool chinese_words, bool english_words, bool allow_qingzai) {
    // Matching uses a lower-cased copy while the cut applies to the original, so the rest keeps
    // its case.
    const std::string low = to_lower(text);
    if (chinese_words) {
        for (std::string_view w : LEADING_WORDS_ZH) {
            // Outside relative requests "請" still matches, leaving "在" at the front.
            if (w == "請在" && !allow_qingzai) continue;
            if (low.starts_with(w)) return text.substr(w.size());
        }
    }
    if (english_words) {
        for (std::string_view w : LEADING_WORDS_EN) {
            if (low.starts_with(w) && (low.size() == w.size() || !is_latin_word_byte(low[w.size()])))
                return text.substr(w.size());
        }
    }
    return text;
}

std::string clean_message(std::string_view raw, Form form, bool english_daily) {
    // English words are dropped except in a daily request worded in Chinese.
    const bool english = form != Form::daily || english_daily;
    std::string s = strip_message(raw);
    s = drop_leading_word(s, true, english, form == Form::relative);
    return strip_message(s);
}

// When nothing follows the time, what precedes it may still name the task ("remind me to call mom at
// 3pm"), unless it is only the alarm wording itself.
std::string message_before(std::string_view before, Form form, bool english_daily) {
    static const Regex trailing_connector(R"((?:\s+(?:at|in|on|for|by)|在|於)\s*$)", Regex::icase);
    std::string s = clean_message(before, form, english_daily);
    s = strip_message(trailing_connector.replace(s, "", false));
    // A before-text that is only alarm wording gives no message: "remind me" is dropped whole, and
    // "set an alarm" contains a trigger term.
    if (s.empty() || contains_any(lowered(s), ALARM_TRIGGER_TERMS)) return "";
    return s;
}

struct Clock {
    int hour = 0;
    int minute = 0;
};

int group_int(const Regex::Match& m, std::size_t i) {
    // -1 marks a missing group; only digit groups reach stoi.
    return m.has(i) ? std::stoi(m.str(i)) : -1;
}

// Reads the clock groups starting at `g` (the part-of-day group).
std::optional<Clock> read_clock(const Regex::Match& m, std::size_t g) {
    int hour = -1, minute = 0;
    if (m.has(g + 1)) {
        hour = group_int(m, g + 1);
        minute = group_int(m, g + 2);
    } else if (m.has(g + 3)) {
        hour = group_int(m, g + 3);
        minute = m.has(g + 4) ? 30 : (m.has(g + 5) ? group_int(m, g + 5) : 0);
    } else if (m.has(g + 6)) {
        hour = group_int(m, g + 6);
    }
    // Out-of-range values such as "25:00" give no clock.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return std::nullopt;
    const std::string period = m.has(g) ? m.str(g) : "";
    const std::string ampm = m.has(g + 7) ? to_lower(m.str(g + 7)) : "";
    // An am/pm mark wins for hours 1 to 12: "7pm" gives 19:00 and "12am" gives 0:00. Evening words
    // add 12 below noon and turn 12 into 0 except after 下午, so "下午3點半" gives 15:30 and "晚上12點"
    // gives 0:00.
    if (!ampm.empty() && hour >= 1 && hour <= 12) {
        if (ampm == "p" && hour < 12) hour += 12;
        if (ampm == "a" && hour == 12) hour = 0;
    } else if (period == "下午" || period == "傍晚" || period == "晚上" || period == "今晚") {
        if (hour < 12)
            hour += 12;
        else if (hour == 12 && period != "下午")
            hour = 0;
    } else if (period == "中午") {
        // Midday words move 1 to 5 into the afternoon; morning words only turn 12 into 0.
        if (hour >= 1 && hour <= 5) hour += 12;
    } else if (!period.empty()) { // morning words
        if (hour == 12) hour = 0;
    }
    return Clock{hour, minute};
}

std::tm local_tm(std::time_t t) {
    std::tm out{};
    localtime_r(&t, &out);
    return out;
}

std::string minute_text(std::time_t t) {
    const std::tm tm = local_tm(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

std::time_t at_clock(std::time_t now, const Clock& c, int add_days) {
    std::tm tm = local_tm(now);
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = 0;
    tm.tm_mday += add_days;
    // tm_isdst = -1 lets mktime work out daylight saving, and mktime normalizes a day past month
    // end, so adding one to the 31st rolls into the next month.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

Json alarm_object(std::string time, std::string message, std::string_view repeat) {
    return Json{{"time", std::move(time)},
                {"message", message.empty() ? std::string("時間到了") : std::move(message)},
                {"repeat", repeat},
                {"source", "direct_intent"}};
}

std::optional<Json> parse_relative(std::string_view text, std::time_t now) {
    for (std::size_t i = 0; i < std::size(RELATIVE_UNITS); ++i) {
        auto m = relative_regex(i).search(text);
        if (!m) continue;
        const std::string digits = m->has(1) ? m->str(1) : m->str(2);
        // More than nine digits is rejected before stoll. A zero count becomes one unit, so "in 0
        // min" fires in 60 seconds; "in 90 minutes" gives 90 × 60 = 5400 seconds.
        if (digits.size() > 9) return std::nullopt;
        const std::int64_t amount = std::max<std::int64_t>(1, std::stoll(digits)) * RELATIVE_UNITS[i].seconds;
        if (amount > MAX_RELATIVE_SECONDS) return std::nullopt;
        std::string message = clean_message(text.substr(m->end()), Form::relative, false);
        if (message.empty()) message = message_before(text.substr(0, m->position()), Form::relative, false);
        return alarm_object(minute_text(now + static_cast<std::time_t>(amount)), message, "once");
    }
    return std::nullopt;
}

std::optional<Json> parse_daily(std::string_view text) {
    auto m = daily_regex().search(text);
    if (!m) return std::nullopt;
    auto clock = read_clock(*m, 2);
    if (!clock) return std::nullopt;
    const std::string word = m->str(1);
    const bool english = word != "每天" && word != "每日";
    std::string message = clean_message(text.substr(m->end()), Form::daily, english);
    if (message.empty()) message = message_before(text.substr(0, m->position()), Form::daily, english);
    // Daily alarms keep only the clock, e.g. "每天晚上8點" gives "20:00".
    return alarm_object(fmt::format("{:02d}:{:02d}", clock->hour, clock->minute), message, "daily");
}

// Takes a day word off either end of `message` (then cleans it again); answers the word, lower-cased.
std::string take_edge_day_word(std::string& message) {
    // "today to call mom" becomes "call mom", since the second clean drops "to"; "call mom
    // tomorrow" becomes "call mom". With day words at both ends the leading one is answered, yet
    // both are removed.
    std::string day;
    if (auto m = leading_day_regex().search(message)) {
        day = to_lower(m->str(1));
        message = clean_message(std::string_view(message).substr(m->end()), Form::once, false);
    }
    if (auto m = trailing_day_regex().search(message)) {
        if (day.empty()) day = to_lower(m->str(1));
        message = strip_message(std::string_view(message).substr(0, m->position()));
    }
    return day;
}

std::optional<Json> parse_once(std::string_view text, std::time_t now) {
    auto m = once_regex().search(text);
    if (!m) return std::nullopt;
    auto clock = read_clock(*m, 2);
    if (!clock) return std::nullopt;
    // The day word is taken from the match first, then from the message's edges, then from the
    // start of the whole text.
    std::string day =
        m->has(1) ? m->str(1) : (m->has(ONCE_DAY_AFTER_GROUP) ? m->str(ONCE_DAY_AFTER_GROUP) : "");
    day = to_lower(day);
    std::string message = clean_message(text.substr(m->end()), Form::once, false);
    std::string edge_day = take_edge_day_word(message);
    if (message.empty()) {
        message = message_before(text.substr(0, m->position()), Form::once, false);
        edge_day = take_edge_day_word(message);
    }
    if (day.empty()) day = edge_day;
    // "明天提醒我 9:15 交報告": a day word that opens the request.
    if (auto lead = leading_day_regex().search(trim(text)); day.empty() && lead) day = to_lower(lead->str(1));
    const bool tomorrow = day == "明天" || day == "tomorrow";
    std::time_t when = at_clock(now, *clock, tomorrow ? 1 : 0);
    // Without a day word a time already past today moves to tomorrow: at 15:00, "remind me at 9am"
    // gives tomorrow 09:00. An explicit "today" keeps today even when the time has passed.
    if (day.empty() && when <= now) when = at_clock(now, *clock, 1);
    return alarm_object(minute_text(when), message, "once");
}

} // namespace

std::optional<Json> parse_direct_alarm_request(std::string_view text, std::optional<std::time_t> now) {
    const std::string trimmed = trim(text);
    if (!contains_any(lowered_words(trimmed), ALARM_TRIGGER_TERMS)) return std::nullopt;
    // A given `now` replaces the clock, so the same text always yields the same alarm time.
    const std::time_t t = now ? *now : static_cast<std::time_t>(dz::clock().epoch_seconds());
    if (auto a = parse_relative(trimmed, t)) return a;
    if (auto a = parse_daily(trimmed)) return a;
    return parse_once(trimmed, t);
}

} // namespace dz::agent
