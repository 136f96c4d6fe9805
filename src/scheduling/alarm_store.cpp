/*
 * Keeps the AI alarm list in a JSON file and fires the alarms that are due. Every read goes
 * through load_locked, which normalises each entry, drops the entries it rejects, rewrites the
 * file when normalising changed anything and caches the result by the file's identity. Every write
 * goes through save_locked, which normalises the entries again. Create, update, delete and the
 * reminder pass each do their load, change and save under one FileLock. Context events and
 * announcements happen only after that lock is released.
 */
#include "scheduling/alarm_store.hpp"

#include "core/clock.hpp"
#include "core/context_store.hpp"
#include "core/crypto.hpp"
#include "core/file_identity.hpp"
#include "core/json_store.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "scheduling/local_time.hpp"
#include "scheduling/speech.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <mutex>

namespace dz::scheduling {

namespace {

fs::path alarm_path() {
    return data_file(AI_ALARM_FILE);
}

// Reads 1..max_digits digits at `pos`; false when none.
bool read_number(const std::string& s, std::size_t& pos, std::size_t min_digits, std::size_t max_digits,
                 int& out) {
    // pos moves past the digits even when too few were read; callers treat false as a failed
    // parse. For example, in "20245-…" the year reads 2024, and the next read_char('-') fails on
    // '5'.
    std::size_t start = pos;
    out = 0;
    while (pos < s.size() && pos - start < max_digits && std::isdigit(static_cast<unsigned char>(s[pos])))
        out = out * 10 + (s[pos++] - '0');
    return pos - start >= min_digits;
}

bool read_char(const std::string& s, std::size_t& pos, char c) {
    if (pos < s.size() && s[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

// "%Y-%m-%d %H:%M[:%S]" with the given date separator, matched over the whole text.
std::optional<LocalTime> parse_date_time(const std::string& s, char sep, bool with_seconds) {
    LocalTime t;
    std::size_t p = 0;
    if (!read_number(s, p, 4, 4, t.year) || !read_char(s, p, sep) || !read_number(s, p, 1, 2, t.month) ||
        !read_char(s, p, sep) || !read_number(s, p, 1, 2, t.day) || !read_char(s, p, ' ') ||
        !read_number(s, p, 1, 2, t.hour) || !read_char(s, p, ':') || !read_number(s, p, 1, 2, t.minute))
        return std::nullopt;
    if (with_seconds && (!read_char(s, p, ':') || !read_number(s, p, 1, 2, t.second))) return std::nullopt;
    // The match must cover the whole text: "2024-05-01 07:30x" is rejected.
    if (p != s.size()) return std::nullopt;
    // valid_date rejects days outside the month, so "2024-02-30 10:00" fails. Seconds up to 61 are
    // accepted.
    if (!valid_date(t.year, t.month, t.day) || t.hour > 23 || t.minute > 59 || t.second > 61)
        return std::nullopt;
    return t;
}

std::string text_of(const Json& v) {
    if (v.is_string()) return trim(v.get<std::string>());
    if (v.is_null()) return "";
    return trim(text_form(v));
}

// Keys are tried in order, and a value that trims to empty falls through to the next key.
std::string first_text(const Json& payload, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        auto it = payload.find(k);
        if (it == payload.end()) continue;
        std::string v = text_of(*it);
        if (!v.empty()) return v;
    }
    return "";
}

// Six random bytes give 12 hex characters; if the random source fails, the id is a hash of the
// current millisecond time instead.
std::string random_id() {
    unsigned char bytes[6];
    if (!random_bytes(bytes, sizeof bytes)) return sha256_hex(fmt::format("{}", epoch_millis()), 12);
    std::string out;
    for (unsigned char b : bytes)
        out += fmt::format("{:02x}", b);
    return out;
}

// Any non-empty string other than the listed false words counts as true, so "maybe" is true.
bool as_bool(const Json& v, bool dflt) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) {
        std::string s = to_lower(trim(v.get<std::string>()));
        if (s == "false" || s == "0" || s == "no" || s == "off" || s.empty()) return false;
        return true;
    }
    if (v.is_null()) return dflt;
    return dflt;
}

// The normalised store as last read or written, with the identity of the file it came from. A scheduler
// pass every 10 s and each status call would otherwise parse and normalise the whole list again; with it,
// an unchanged file costs one stat. Kept only for a file whose last change is settled (see FileIdentity).
struct StoreCache {
    fs::path path;
    FileIdentity id;
    Json store;
};
// This mutex guards only the cache; the file itself is guarded by the caller's FileLock.
std::mutex g_cache_mu;
std::optional<StoreCache> g_cache;

// A missing file has no identity, so it never produces a cache hit.
std::optional<Json> cached_store(const fs::path& path) {
    auto id = identity_of(path);
    std::lock_guard lock(g_cache_mu);
    if (id && g_cache && g_cache->path == path && g_cache->id == *id) return g_cache->store;
    return std::nullopt;
}

void remember_store(const fs::path& path, const Json& store) {
    auto id = identity_of(path);
    std::lock_guard lock(g_cache_mu);
    // An unsettled identity clears the cache instead, so the next load parses the file again.
    if (id && settled(*id))
        g_cache = StoreCache{path, *id, store};
    else
        g_cache.reset();
}

// Loads and normalises the stored list; the caller holds the store's lock.
Json load_locked(double now) {
    fs::path path = alarm_path();
    // A hit skips both parsing and the rewrite check, because the cached value is already the
    // normalised content of that exact file.
    if (auto cached = cached_store(path)) return std::move(*cached);
    LoadResult loaded = load_json_checked(path);
    if (loaded.status == LoadStatus::damaged)
        log_warn(fmt::format("[AI_ALARM] {} could not be parsed; its bytes are kept as {}.corrupt",
                             path.filename().string(), path.filename().string()),
                 "scheduler");
    Json alarms = Json::array();
    // A top level that is not an object, or an "alarms" value that is not an array, leaves the
    // list empty. The store then differs from what was read, so the file is rewritten as
    // {"alarms": []}.
    if (loaded.value.is_object()) {
        Json list = loaded.value.value("alarms", Json::array());
        if (list.is_array())
            for (const Json& item : list) {
                if (!item.is_object()) continue;
                // An entry whose time cannot be parsed is dropped here, and the rewrite below
                // removes it from the file as well.
                NormalizedAlarm n = normalize_ai_alarm(item, now);
                if (n.entry) alarms.push_back(std::move(*n.entry));
            }
    }
    Json store{{"alarms", std::move(alarms)}};
    // The file always holds normalised entries; it is rewritten only when normalising changed something
    // (an I/O error is not damage: the file is left as it is then).
    if (loaded.status != LoadStatus::io_error && store != loaded.value) save_json(path, store);
    // Only a clean read is cached. After a damaged read, the next load parses the rewritten file
    // and caches that.
    if (loaded.status == LoadStatus::ok) remember_store(path, store);
    return store;
}

// Entries are normalised again because callers may pass merged or hand-built entries. An entry
// that fails normalisation is silently left out of the saved file.
void save_locked(const Json& store, double now) {
    Json alarms = Json::array();
    for (const Json& item : store.value("alarms", Json::array())) {
        NormalizedAlarm n = normalize_ai_alarm(item, now);
        if (n.entry) alarms.push_back(std::move(*n.entry));
    }
    save_json(alarm_path(), Json{{"alarms", std::move(alarms)}});
}

double current_time() {
    return clock().epoch_seconds();
}

// The alarm is logged, announced through speech and recorded as a context event, in that order; an
// empty message uses DEFAULT_ALARM_MESSAGE.
void fire_alarm(const Json& alarm, double now) {
    std::string message = text_of(alarm.value("message", Json()));
    if (message.empty()) message = DEFAULT_ALARM_MESSAGE;
    log_info(fmt::format("[AI_ALARM] {} {}", text_of(alarm.value("time_label", Json())), message),
             "scheduler");
    announce("AI alarm: " + message);
    append_context_event("system", message, "ai_alarm_triggered",
                         Json{{"alarm", alarm}, {"time", timestamp(now)}});
}

} // namespace

AlarmTimeResult parse_alarm_time(const std::string& raw) {
    std::string text = trim(raw);
    if (text.empty()) return {std::nullopt, "time required"};
    // Replacing every 'T' lets the ISO form "2024-05-01T07:30" match the space-separated patterns.
    std::string spaced = replace_all(text, "T", " ");
    struct Form {
        char sep;
        bool seconds;
    } forms[] = {{'-', true}, {'-', false}, {'/', true}, {'/', false}};
    for (const Form& f : forms)
        if (auto t = parse_date_time(spaced, f.sep, f.seconds)) {
            AlarmTime out;
            out.once = true;
            out.hour = t->hour;
            out.minute = t->minute;
            // The label and scheduled_for keep minute precision; parsed seconds are not carried
            // into them.
            out.label = format_local(*t, "%Y-%m-%d %H:%M");
            out.scheduled_for = iso_minute(*t);
            return {out, ""};
        }
    std::size_t p = 0;
    int h = 0, m = 0;
    // This is the daily form: the hour has 1–2 digits and the minute exactly 2. "7:30" is
    // accepted; "7:3" and "24:00" are rejected.
    if (read_number(text, p, 1, 2, h) && read_char(text, p, ':') && read_number(text, p, 2, 2, m) &&
        p == text.size() && h <= 23 && m <= 59) {
        AlarmTime out;
        out.hour = h;
        out.minute = m;
        // A daily alarm carries no date; the once flag is left unset.
        out.label = fmt::format("每天 {:02d}:{:02d}", h, m);
        return {out, ""};
    }
    return {std::nullopt, "unsupported time format: " + text};
}

NormalizedAlarm normalize_ai_alarm(const Json& payload, double now) {
    // The original time text is stored as "time" and parsed again on every load, so the label and
    // repeat kind always follow it.
    std::string time_text = first_text(payload, {"time", "when", "datetime"});
    AlarmTimeResult parsed = parse_alarm_time(time_text);
    if (!parsed.time) return {std::nullopt, parsed.error};
    const AlarmTime& t = *parsed.time;
    std::string id = first_text(payload, {"id"});
    // Once saved, the entry keeps this id, because later loads find it under "id".
    if (id.empty()) id = random_id();
    std::string message = first_text(payload, {"message", "label", "task"});
    if (message.empty()) message = DEFAULT_ALARM_MESSAGE;
    std::string created = first_text(payload, {"created_at"});
    std::string updated = first_text(payload, {"updated_at"});
    std::string source = first_text(payload, {"source"});
    Json entry = Json::object();
    entry["id"] = id;
    entry["time"] = time_text;
    entry["time_label"] = t.label;
    entry["message"] = message;
    // A missing or null enabled value counts as enabled.
    entry["enabled"] = as_bool(payload.value("enabled", Json()), true);
    // The repeat kind comes from the time text, not from the payload, so a stored "repeat" value
    // is always recomputed.
    entry["repeat"] = t.once ? "once" : "daily";
    entry["ringtone"] = first_text(payload, {"ringtone"});
    // Existing timestamps are kept, and only missing ones get the current time.
    entry["created_at"] = created.empty() ? timestamp(now) : created;
    entry["updated_at"] = updated.empty() ? timestamp(now) : updated;
    entry["last_triggered"] = first_text(payload, {"last_triggered"});
    entry["source"] = source.empty() ? "manual" : source;
    entry["scheduled_for"] = t.scheduled_for;
    return {std::move(entry), ""};
}

Json ensure_ai_alarm_file() {
    FileLock lock(alarm_path());
    return load_locked(current_time());
}

Json load_ai_alarm_store() {
    return ensure_ai_alarm_file();
}

void save_ai_alarm_store(const Json& store) {
    FileLock lock(alarm_path());
    save_locked(store, current_time());
}

// now only affects the ordering; the store is loaded and normalised at the current time either
// way.
Json list_ai_alarms(bool include_disabled, std::optional<double> now_opt) {
    double now = now_opt.value_or(current_time());
    Json alarms = load_ai_alarm_store()["alarms"];
    LocalTime today = to_local(now);
    struct Keyed {
        std::string group, text;
        Json alarm;
    };
    std::vector<Keyed> keyed;
    for (Json& a : alarms) {
        bool enabled = a.value("enabled", true);
        if (!enabled && !include_disabled) continue;
        // Sort groups: "0" holds enabled once-alarms ordered by scheduled_for, "1" holds enabled
        // daily alarms ordered by their next occurrence, and "8" holds disabled alarms, which keep
        // their stored order because the sort is stable and their text is empty.
        Keyed k{"8", "", a};
        if (enabled && a.value("repeat", "") == "once") {
            k = {"0", a.value("scheduled_for", ""), a};
        } else if (enabled) {
            AlarmTimeResult t = parse_alarm_time(a.value("time", ""));
            int h = t.time ? t.time->hour : 0, m = t.time ? t.time->minute : 0;
            LocalTime next = today;
            next.hour = h;
            next.minute = m;
            next.second = 0;
            // A daily time already passed today moves to tomorrow. At 09:00, an alarm set for
            // 07:30 sorts as tomorrow 07:30, while one set for 10:00 sorts as today.
            if (from_local(today.year, today.month, today.day, h, m) < now) {
                next = add_days(today, 1);
                next.hour = h;
                next.minute = m;
            }
            k = {"1", iso_minute(next), a};
        }
        keyed.push_back(std::move(k));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& x, const Keyed& y) {
        return x.group != y.group ? x.group < y.group : x.text < y.text;
    });
    Json out = Json::array();
    for (Keyed& k : keyed)
        out.push_back(std::move(k.alarm));
    return out;
}

Json get_next_ai_alarm(std::optional<double> now) {
    // Disabled alarms are already excluded, so the first entry is returned; an empty object means
    // there is none.
    for (const Json& a : list_ai_alarms(false, now))
        if (a.value("enabled", true)) return a;
    return Json::object();
}

Json next_alarm_summary() {
    Json next = get_next_ai_alarm();
    auto field = [&](const char* key) { return text_of(next.value(key, Json())); };
    std::string label = field("time_label");
    return Json{{"id", field("id")},
                {"time", label.empty() ? field("time") : label},
                {"message", field("message")},
                {"repeat", field("repeat")}};
}

OpResult create_ai_alarm(const Json& payload) {
    double now = current_time();
    // A non-object payload is normalised as an empty object, which fails with "time required".
    NormalizedAlarm n = normalize_ai_alarm(payload.is_object() ? payload : Json::object(), now);
    if (!n.entry) return OpResult::failure(n.error);
    Json entry = *n.entry;
    {
        FileLock lock(alarm_path());
        Json store = load_locked(now);
        Json kept = Json::array();
        std::string id = entry["id"].get<std::string>();
        // An existing alarm with the same id is replaced: the old entry is removed and the new one
        // is appended at the end.
        for (Json& a : store["alarms"])
            if (trim(a.value("id", "")) != id) kept.push_back(std::move(a));
        kept.push_back(entry);
        store["alarms"] = std::move(kept);
        save_locked(store, now);
    }
    // The context event is written after the alarm file's lock is released.
    append_context_event("assistant", "ai alarm added: " + entry["message"].get<std::string>(), "ai_alarm",
                         entry);
    return OpResult::success(entry);
}

OpResult update_ai_alarm(const std::string& raw_id, const Json& updates) {
    std::string id = trim(raw_id);
    if (id.empty()) return OpResult::failure("alarm id required");
    double now = current_time();
    Json entry;
    {
        FileLock lock(alarm_path());
        Json store = load_locked(now);
        Json& alarms = store["alarms"];
        auto it = std::find_if(alarms.begin(), alarms.end(),
                               [&](const Json& a) { return trim(a.value("id", "")) == id; });
        if (it == alarms.end()) return OpResult::failure("alarm not found");
        // Keys in updates overwrite the stored ones, and other keys stay. For example, {"enabled":
        // false} toggles the alarm. The id is forced back to the looked-up one, so an update
        // cannot rename an entry.
        Json merged = *it;
        if (updates.is_object())
            for (auto u = updates.begin(); u != updates.end(); ++u)
                merged[u.key()] = u.value();
        merged["id"] = id;
        // updated_at is set before normalising, so the stored timestamp is not kept.
        merged["updated_at"] = timestamp(now);
        NormalizedAlarm n = normalize_ai_alarm(merged, now);
        // Returning here leaves the file unchanged, because nothing has been saved yet.
        if (!n.entry) return OpResult::failure(n.error);
        entry = *n.entry;
        *it = entry;
        save_locked(store, now);
    }
    append_context_event("assistant", "ai alarm updated: " + entry["message"].get<std::string>(),
                         "ai_alarm_update", entry);
    return OpResult::success(entry);
}

OpResult delete_ai_alarm(const std::string& raw_id) {
    std::string id = trim(raw_id);
    if (id.empty()) return OpResult::failure("alarm id required");
    double now = current_time();
    {
        FileLock lock(alarm_path());
        Json store = load_locked(now);
        Json kept = Json::array();
        bool removed = false;
        for (Json& a : store["alarms"]) {
            if (trim(a.value("id", "")) == id)
                removed = true;
            else
                kept.push_back(std::move(a));
        }
        if (!removed) return OpResult::failure("alarm not found");
        store["alarms"] = std::move(kept);
        save_locked(store, now);
    }
    append_context_event("assistant", "ai alarm deleted: " + id, "ai_alarm_delete");
    return OpResult::success(id);
}

OpResult execute_ai_alarm_runtime(const Json& raw, bool details) {
    Json payload = raw.is_object() ? raw : Json::object();
    // The operation is read from "operation" or "action", lowercased; when both are missing it
    // defaults to create.
    std::string op = to_lower(first_text(payload, {"operation", "action"}));
    if (op.empty()) op = "create";
    auto id_of = [&] {
        std::string id = first_text(payload, {"id"});
        return id.empty() ? first_text(payload, {"alarm_id"}) : id;
    };
    if (op == "list" || op == "get" || op == "status") {
        Json alarms = list_ai_alarms();
        std::size_t n = alarms.size();
        // Without details, the result is only a count text such as "3 alarms".
        if (!details) return OpResult::success(fmt::format("{} alarms", n));
        return OpResult::success(
            Json{{"alarms", std::move(alarms)}, {"count", n}, {"next_alarm", get_next_ai_alarm()}});
    }
    if (op == "create" || op == "add" || op == "set") return create_ai_alarm(payload);
    if (op == "update" || op == "edit" || op == "toggle") {
        std::string id = id_of();
        // Other payload keys such as "operation" are merged too, but normalize_ai_alarm keeps only
        // its own fields.
        Json updates = payload;
        updates.erase("id");
        updates.erase("alarm_id");
        return update_ai_alarm(id, updates);
    }
    if (op == "delete" || op == "remove") {
        OpResult r = delete_ai_alarm(id_of());
        if (r.ok && details) return OpResult::success(Json{{"id", r.result}});
        return r;
    }
    return OpResult::failure("unsupported alarm operation: " + op);
}

int run_ai_alarm_reminders(double now) {
    // The alarms are announced after the store is saved and its lock released: the context store has a lock
    // of its own, and an alarm counts as fired once its `last_triggered` is on disk.
    std::vector<Json> to_fire;
    {
        FileLock lock(alarm_path());
        Json store = load_locked(now);
        LocalTime today = to_local(now);
        std::string day_key = date_text(today);
        // Every local-to-epoch conversion in this pass goes through this one object built for now.
        const LocalTimesNear local_times(now);
        bool changed = false;
        for (Json& a : store["alarms"]) {
            if (!a.value("enabled", true)) continue;
            std::string scheduled = a.value("scheduled_for", "");
            if (a.value("repeat", "") == "once") {
                std::optional<LocalTime> at = parse_iso_local_fields(scheduled);
                if (!at) continue;
                double d = local_times.epoch(*at) - now;
                // d is the time until the scheduled minute. A once-alarm more than 12 hours (43200
                // s) overdue is disabled without firing.
                if (d < -43200) {
                    a["enabled"] = false;
                    a["updated_at"] = timestamp(now);
                    changed = true;
                } else if (d >= -20 && d <= 60 && a.value("last_triggered", "") != scheduled) {
                    to_fire.push_back(a);
                    a["last_triggered"] = scheduled;
                    a["enabled"] = false;
                    a["updated_at"] = timestamp(now);
                    changed = true;
                }
                continue;
            }
            AlarmTimeResult t = parse_alarm_time(a.value("time", ""));
            // This skips any entry whose time text parses as a dated, once time while its repeat
            // is not "once".
            if (!t.time || t.time->once) continue;
            LocalTime at = today;
            at.hour = t.time->hour;
            at.minute = t.time->minute;
            at.second = 0;
            // Here d is the time since today's occurrence, so a daily alarm fires from 10 s before
            // until 60 s after it. For 07:30, a pass at 07:30:40 gives d = 40 and fires. Today's
            // date in last_triggered stops later passes on the same day.
            double d = now - local_times.epoch(at);
            if (d >= -10 && d <= 60 && a.value("last_triggered", "") != day_key) {
                to_fire.push_back(a);
                a["last_triggered"] = day_key;
                a["updated_at"] = timestamp(now);
                changed = true;
            }
        }
        // The store is saved only when a pass disabled or fired something.
        if (changed) save_locked(store, now);
    }
    for (const Json& a : to_fire)
        fire_alarm(a, now);
    // The count is the number of alarms fired in this pass.
    return static_cast<int>(to_fire.size());
}

} // namespace dz::scheduling
