/*
 * Turns the jotted lines of the task file into dated entries, and loads, saves or resets the
 * record of which entries were reminded. Each line is decoded to UTF-32, stripped of bullets and
 * of a stamped bracket, and then split into an optional leading date token and a body. A line
 * holding only a date becomes the date of the lines after it. The body gives a time (clock form,
 * hour word, period word or a default) and the task text through read_item. The entries are
 * stable-sorted by their ISO minute. Every load or save of the reminder state holds that file's
 * FileLock.
 */
#include "scheduling/task_text.hpp"

#include "core/clock.hpp"
#include "core/content_hash.hpp"
#include "core/json_store.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "scheduling/local_time.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fstream>

namespace dz::scheduling {

namespace {

using U = std::u32string;
using UV = std::u32string_view;

// Matches the ASCII blanks plus U+3000, the ideographic space. kBlanks lists the same set for
// trim_set.
bool is_blank(char32_t c) {
    return c == U' ' || c == U'\t' || c == U'\r' || c == U'\n' || c == 0x3000;
}
bool is_digit(char32_t c) {
    return c >= U'0' && c <= U'9';
}
// Accepts the ASCII colon and U+FF1A, the full-width colon.
bool is_colon(char32_t c) {
    return c == U':' || c == 0xFF1A;
}

// Strips any character found in `set` from both ends. The result views into `s`, so the string
// behind `s` must outlive it.
UV trim_set(UV s, UV set) {
    while (!s.empty() && set.find(s.front()) != UV::npos)
        s.remove_prefix(1);
    while (!s.empty() && set.find(s.back()) != UV::npos)
        s.remove_suffix(1);
    return s;
}

constexpr UV kBlanks = U" \t\r\n\u3000";

// Turns every run of blanks into one space and drops leading and trailing blanks. A space is
// written only when a non-blank follows and output already exists, so "  a \t b " becomes "a b".
U collapse_blanks(UV s) {
    U out;
    bool pending = false;
    for (char32_t c : s) {
        if (is_blank(c)) {
            pending = !out.empty();
            continue;
        }
        if (pending) out.push_back(U' ');
        pending = false;
        out.push_back(c);
    }
    return out;
}

// Reads 1..max digits at `pos`.
bool read_digits(UV s, std::size_t& pos, std::size_t max_digits, int& out) {
    std::size_t start = pos;
    // `out` is reset even when no digit is read. Because max_digits is small, the value cannot
    // overflow.
    out = 0;
    // Stops after max_digits, so "12345" with a maximum of 4 gives 1234 and leaves `pos` on the
    // '5'.
    while (pos < s.size() && pos - start < max_digits && is_digit(s[pos]))
        out = out * 10 + static_cast<int>(s[pos++] - U'0');
    return pos > start;
}

// Gives the hour and minute a period word stands for when the line has no explicit time. It also
// gives the evening flag used when the line does have one.
struct PeriodWord {
    UV word;
    int hour, minute;
    bool evening; // an explicit hour below 12 is in the afternoon or evening
};
// Order matters: when a line has no explicit time, read_item takes the first entry of this table
// found anywhere in the text, not the first word in the text.
constexpr PeriodWord kPeriodWords[] = {
    {U"凌晨", 1, 0, false},   {U"清晨", 6, 30, false}, {U"早上", 8, 30, false}, {U"上午", 9, 0, false},
    {U"中午", 12, 30, false}, {U"下午", 15, 0, true},  {U"傍晚", 18, 0, true},  {U"晚上", 19, 30, true},
    {U"今晚", 19, 30, true},  {U"夜間", 21, 0, true},
};

struct DateToken {
    std::optional<LocalTime> date;
    bool evening = false; // 今晚 / 明晚
    // Views into the line passed to split_date_token. When no date is found, it is the whole line.
    UV rest;
};

struct RelativeToken {
    UV word;
    int days;
    bool evening;
};
// Entries are tested in order as prefixes of the line. `days` is the offset handed to add_days,
// and the evening flag moves an explicit morning hour to the afternoon.
constexpr RelativeToken kRelative[] = {
    {U"今天", 0, false},  {U"明天", 1, false}, {U"後天", 2, false},
    {U"昨天", -1, false}, {U"今晚", 0, true},  {U"明晚", 1, true},
};
// The index 0..6 of the character after the week prefix is compared with today.weekday, so both
// must use the same numbering. The character '天' is given index 6, the same as the last one here.
constexpr UV kWeekdays = U"一二三四五六日";

UV skip_blanks_and_colons(UV s) {
    while (!s.empty() && (is_blank(s.front()) || is_colon(s.front())))
        s.remove_prefix(1);
    return s;
}

// Tries a relative word first, then a week prefix with a weekday character, then a numeric date.
// Whenever none fits, it answers no date with the whole line as the rest.
DateToken split_date_token(UV line, const LocalTime& today) {
    for (const RelativeToken& r : kRelative)
        if (line.substr(0, r.word.size()) == r.word)
            return {add_days(today, r.days), r.evening, skip_blanks_and_colons(line.substr(r.word.size()))};
    if (line.size() >= 2 && (line[0] == U'週' || line[0] == U'周')) {
        std::size_t wd = line[1] == U'天' ? 6 : kWeekdays.find(line[1]);
        if (wd != UV::npos) {
            // Counts the days forward to the named weekday: with wd 2 and today.weekday 4, (2 - 4
            // + 7) % 7 = 5.
            int delta = (static_cast<int>(wd) - today.weekday + 7) % 7;
            // Naming today's own weekday means the same day next week, not today.
            if (delta == 0) delta = 7;
            return {add_days(today, delta), false, skip_blanks_and_colons(line.substr(2))};
        }
    }
    // A full date (Y-M-D) or a short one (M-D), "-" and "/" in any mix, followed by a blank, a colon or the
    // end.
    std::size_t p = 0;
    int a = 0, b = 0, c = 0;
    if (!read_digits(line, p, 4, a)) return {std::nullopt, false, line};
    const std::size_t first_len = p;
    // A separator must follow the first number, so "12:30" is not read as a date here.
    if (p >= line.size() || (line[p] != U'-' && line[p] != U'/')) return {std::nullopt, false, line};
    ++p;
    if (!read_digits(line, p, 2, b)) return {std::nullopt, false, line};
    bool full = false;
    // A third component is read only after a four-digit first number. If it is missing, the line
    // falls back to the two-number reading.
    if (first_len == 4 && p < line.size() && (line[p] == U'-' || line[p] == U'/')) {
        std::size_t q = p + 1;
        if (read_digits(line, q, 2, c)) {
            p = q;
            full = true;
        }
    }
    // Rejects a first number of three or four digits without a day, so "2024-05" and "123/4" are
    // not dates.
    if (!full && first_len > 2) return {std::nullopt, false, line};
    // The date must end at a blank, a colon or the end of the line, so "5/12abc" stays task text.
    if (p < line.size() && !is_blank(line[p]) && !is_colon(line[p])) return {std::nullopt, false, line};
    UV rest = skip_blanks_and_colons(line.substr(p));
    LocalTime date = today;
    if (full) {
        if (!valid_date(a, b, c)) return {std::nullopt, false, line};
        date.year = a, date.month = b, date.day = c;
    } else {
        // A short date is kept if it exists in this year or the next one, such as February 29 when
        // only the next year is a leap year.
        if (!valid_date(today.year, a, b) && !valid_date(today.year + 1, a, b))
            return {std::nullopt, false, line};
        date.month = a, date.day = b;
        // More than one day in the past: next year's date is meant.
        LocalTime yesterday = add_days(today, -1);
        // Packs a date into one integer that sorts like the date, for example 2024-03-05 becomes
        // 20240305.
        auto key = [](const LocalTime& t) { return t.year * 10000 + t.month * 100 + t.day; };
        // With today 2024-03-05, "3/4" equals yesterday and stays in 2024, while "3/3" is earlier
        // and moves to 2025.
        if (!valid_date(date.year, a, b) || key(date) < key(yesterday)) date.year += 1;
        // Checks again after the year change, in case the day exists only in the year that was
        // left.
        if (!valid_date(date.year, a, b)) return {std::nullopt, false, line};
    }
    date = add_days(date, 0); // fills the weekday
    return {date, false, rest};
}

struct TimeMatch {
    std::size_t start = 0, end = 0;
    int hour = 0, minute = 0;
};

// hour ":" minute anywhere (either colon width).
std::optional<TimeMatch> find_clock_time(UV s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A match may start only at the first digit of a number, so "123:45" gives no time.
        if (!is_digit(s[i]) || (i > 0 && is_digit(s[i - 1]))) continue;
        std::size_t p = i;
        int h = 0, m = 0;
        if (!read_digits(s, p, 2, h) || p >= s.size() || !is_colon(s[p])) continue;
        std::size_t q = p + 1;
        // Minutes must be exactly two digits, so "9:5" is not a clock time. The ranges of hour and
        // minute are checked later in read_item.
        if (!read_digits(s, q, 2, m) || q - p - 1 != 2) continue;
        return TimeMatch{i, q, h, m};
    }
    return std::nullopt;
}

// hour "點"/"時", optional minutes and "分", blanks allowed between.
std::optional<TimeMatch> find_hour_word(UV s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!is_digit(s[i]) || (i > 0 && is_digit(s[i - 1]))) continue;
        std::size_t p = i;
        int h = 0;
        if (!read_digits(s, p, 2, h)) continue;
        while (p < s.size() && is_blank(s[p]))
            ++p;
        if (p >= s.size() || (s[p] != U'點' && s[p] != U'時')) continue;
        // The match ends after the hour word. It grows only when minutes follow, and grows again
        // when '分' follows them, so "3 點 15 分" gives 3:15 and the match covers the whole phrase.
        std::size_t end = ++p;
        while (p < s.size() && is_blank(s[p]))
            ++p;
        int m = 0;
        if (read_digits(s, p, 2, m)) {
            end = p;
            while (p < s.size() && is_blank(s[p]))
                ++p;
            if (p < s.size() && s[p] == U'分') end = p + 1;
        } else {
            m = 0;
        }
        return TimeMatch{i, end, h, m};
    }
    return std::nullopt;
}

// True when the text starts with a time (either explicit form) followed by blanks and more text.
bool starts_with_time(UV s) {
    std::optional<TimeMatch> t = find_clock_time(s);
    // The clock form wins when it sits at position 0. Otherwise the hour word is tried.
    if (!t || t->start != 0) t = find_hour_word(s);
    if (!t || t->start != 0) return false;
    std::size_t p = t->end;
    // The time must be followed by a blank and then by more text, so "19:30" alone is not a task.
    if (p >= s.size() || !is_blank(s[p])) return false;
    while (p < s.size() && is_blank(s[p]))
        ++p;
    return p < s.size();
}

U replace_word(UV text, UV word) {
    U out(text);
    // Each occurrence becomes one space so the words around it stay apart. The search resumes
    // after that space, and collapse_blanks later removes the extra spaces.
    for (std::size_t at = out.find(word); at != U::npos; at = out.find(word, at + 1))
        out.replace(at, word.size(), U" ");
    return out;
}

struct Item {
    U task;
    // 9:00 is the time an item gets when neither an explicit time nor a period word sets one.
    int hour = 9, minute = 0;
    bool explicit_time = false;
};

std::optional<Item> read_item(UV text, bool evening_token) {
    Item item;
    // The clock form is preferred to the hour word wherever both occur.
    std::optional<TimeMatch> t = find_clock_time(text);
    if (!t) t = find_hour_word(text);
    if (t) {
        item.explicit_time = true;
        item.hour = t->hour;
        item.minute = t->minute;
        bool evening = evening_token;
        for (const PeriodWord& w : kPeriodWords)
            if (w.evening && text.find(w.word) != UV::npos) evening = true;
        if (item.hour < 12 && evening) item.hour += 12;
        // The text before and after the time is joined with no separator in between.
        U rest = U(text.substr(0, t->start)) + U(text.substr(t->end));
        U cleaned(trim_set(rest, U" \t\u3000,，|-"));
        for (const PeriodWord& w : kPeriodWords)
            cleaned = replace_word(cleaned, w.word);
        item.task = collapse_blanks(cleaned);
    } else {
        const PeriodWord* found = nullptr;
        // Without an explicit time, only the first period word in table order sets the time and is
        // removed. Other period words stay in the task.
        for (const PeriodWord& w : kPeriodWords)
            if (text.find(w.word) != UV::npos) {
                found = &w;
                break;
            }
        if (found) {
            item.hour = found->hour;
            item.minute = found->minute;
            item.task = collapse_blanks(replace_word(text, found->word));
        } else {
            // An evening date token with no time or period word means 19:30.
            item.hour = evening_token ? 19 : 9;
            item.minute = evening_token ? 30 : 0;
            item.task = collapse_blanks(text);
        }
    }
    item.task = U(trim_set(item.task, U" \t\u3000|,-"));
    // A line with no task left, or with an hour of 24 or more or minutes of 60 or more (such as
    // "25:00"), gives no entry.
    if (item.task.empty() || item.hour >= 24 || item.minute >= 60) return std::nullopt;
    return item;
}

// Removes the bullet prefix and the bracket of a stamped line.
U strip_line(UV line) {
    // Repeats so stacked markers such as "> - " are all removed.
    while (!line.empty() && (is_blank(line.front()) || UV(U">*-+•").find(line.front()) != UV::npos))
        line.remove_prefix(1);
    U out(line);
    if (!out.empty() && out.front() == U'[') {
        std::size_t close = out.find(U']');
        if (close != U::npos) {
            // For a stamped line, only the text after the first ']' is kept.
            out = U(trim_set(UV(out).substr(close + 1), kBlanks));
            std::vector<U> parts;
            std::size_t start = 0;
            for (std::size_t bar = out.find(U'|'); bar != U::npos; bar = out.find(U'|', start)) {
                parts.emplace_back(trim_set(UV(out).substr(start, bar - start), kBlanks));
                start = bar + 1;
            }
            parts.emplace_back(trim_set(UV(out).substr(start), kBlanks));
            // Of "a | b | c" only "a b" is kept. Without a '|', the text after the bracket stays
            // whole.
            if (parts.size() >= 2) out = parts[0] + U" " + parts[1];
        }
    }
    return U(trim_set(out, kBlanks));
}

} // namespace

Json parse_tasks_text(const std::string& text, double now) {
    const LocalTime today = to_local(now);
    std::optional<LocalTime> current;
    struct Parsed {
        std::string time;
        Json entry;
    };
    std::vector<Parsed> parsed;
    int line_no = 0;
    std::size_t pos = 0;
    // Reads one line per pass. The break below skips the empty piece after a final newline, while
    // a last line without a newline is still read.
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos && pos == text.size()) break;
        std::string original = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // With no newline left, `pos` is set past the end so the loop stops after this line.
        pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
        // Every physical line is counted, skipped ones included, so line_no is the 1-based line
        // number in the file.
        ++line_no;
        if (!original.empty() && original.back() == '\r') original.pop_back();
        const U line = strip_line(to_u32(original));
        if (line.empty() || line.front() == U'#') continue;
        DateToken token = split_date_token(line, today);
        // A date with nothing after it sets the date for the following lines.
        if (token.date && token.rest.empty()) {
            current = token.date;
            continue;
        }
        // A date written on the same line as the item applies to that line only and does not
        // change `current`.
        std::optional<LocalTime> date = token.date ? token.date : current;
        UV body = token.date ? token.rest : UV(line);
        if (!date) {
            // Before any date line, a line counts only if it starts with a time and text, and it
            // is dated today.
            if (!starts_with_time(line)) continue;
            date = today;
        }
        // The evening flag counts only when this line itself carries the date token.
        std::optional<Item> item = read_item(body, token.date && token.evening);
        if (!item) continue;
        LocalTime at = *date;
        at.hour = item->hour;
        at.minute = item->minute;
        at.second = 0;
        const std::string iso = iso_minute(at);
        const std::string task = from_u32(item->task);
        std::string raw = original;
        while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.back())))
            raw.pop_back();
        std::string day = iso.substr(0, 10);
        // Swaps the character between date and time for a space, assuming the fixed
        // "YYYY-MM-DD?HH:MM" shape that the substr calls rely on.
        std::string label = day + " " + iso.substr(11);
        // Built in place: an initializer list would build and copy a small array per key.
        Json entry(Json::value_t::object);
        auto& fields = entry.get_ref<Json::object_t&>();
        fields.reserve(8);
        // The id hashes the time, task, line number and original line. Editing or moving a line
        // therefore gives it a new id, and run_task_reminders drops state for ids that are gone.
        fields.emplace_back("id", sha1_hex(fmt::format("{}:00|{}|{}|{}", iso, task, line_no, original), 16));
        fields.emplace_back("line_no", line_no);
        fields.emplace_back("raw", std::move(raw));
        fields.emplace_back("task", task);
        fields.emplace_back("time", iso);
        fields.emplace_back("date", std::move(day));
        fields.emplace_back("time_label", std::move(label));
        fields.emplace_back("explicit_time", item->explicit_time);
        parsed.push_back({iso, std::move(entry)});
    }
    // Plain string comparison orders fixed-width ISO times by time. Being stable, the sort keeps
    // file order for entries with equal times.
    std::stable_sort(parsed.begin(), parsed.end(),
                     [](const Parsed& a, const Parsed& b) { return a.time < b.time; });
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(parsed.size());
    for (Parsed& p : parsed)
        out.push_back(std::move(p.entry));
    return out;
}

std::filesystem::path task_file_path() {
    return data_file(TASK_FILE);
}

std::string read_task_file_text(const std::filesystem::path& path) {
    std::string bytes;
    if (!read_file_bytes(path, bytes)) return "";
    // Drops the UTF-8 byte-order mark only at the very start.
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
    return is_valid_utf8(bytes) ? bytes : sanitize_utf8(bytes);
}

Json load_task_entries(const std::filesystem::path& path, std::optional<double> now) {
    // Uses the shared clock when the caller gives no time.
    return parse_tasks_text(read_task_file_text(path), now.value_or(clock().epoch_seconds()));
}

Json load_task_reminder_state() {
    fs::path path = data_file(TASK_REMINDER_FILE);
    FileLock lock(path);
    Json state = load_json(path);
    if (!state.is_object()) state = Json::object();
    // A missing or non-object "reminded" is replaced by an empty object, so callers can index it
    // directly.
    if (!state.contains("reminded") || !state["reminded"].is_object()) state["reminded"] = Json::object();
    return state;
}

void save_task_reminder_state(const Json& state) {
    fs::path path = data_file(TASK_REMINDER_FILE);
    FileLock lock(path);
    // Repairs the shape the same way before writing, so a damaged argument still saves
    // {"reminded": {}}.
    Json out = state.is_object() ? state : Json::object();
    if (!out.contains("reminded") || !out["reminded"].is_object()) out["reminded"] = Json::object();
    save_json(path, out);
}

bool replace_task_file_text(const std::string& text) {
    fs::path path = task_file_path();
    {
        // The task file's lock ends with this block, before the reminder file's own lock is taken.
        FileLock lock(path);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        // If the write fails, the reminder state is left as it was.
        if (!out.flush()) return false;
    }
    // Clears every reminded id so that entries of the new text can be reminded again.
    save_task_reminder_state(Json{{"reminded", Json::object()}});
    return true;
}

} // namespace dz::scheduling
