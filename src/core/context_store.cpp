/*
 * Keeps the recent conversation events in an owner-only file, capped at `CONTEXT_MAX_EVENTS`. A
 * new event first goes into a thread-local held list. It is written at once, or by a registered
 * writer when the thread's state writes are deferred. Each write takes the file's lock, appends
 * the held events, trims to the newest 120 and saves. Readers on the same thread add its held
 * events after the file's, so a thread sees its own unwritten events in the order they will be
 * written. Clearing drops the held events and writes an empty list.
 */
#include "core/context_store.hpp"

#include "core/clock.hpp"
#include "core/deferred_writes.hpp"
#include "core/json_store.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <memory>

namespace dz {

namespace {

// The conversation is the user's own: the file is owner-only.
constexpr SaveOptions kPrivateFile{.secret = true};

fs::path context_file() {
    return data_file("context_memory.json");
}

Json normalized_store(Json store) {
    // A non-object file becomes `{}`, and a missing or non-array "events" becomes `[]`.
    if (!store.is_object()) store = Json::object();
    if (!store.contains("events") || !store["events"].is_array()) store["events"] = Json::array();
    return store;
}

// The by-reference form handed to `JsonListChange`.
Json normal_store(const Json& raw) {
    return normalized_store(raw);
}

void keep_last_events(Json& events) {
    // Keeps the newest: 125 events lose the first 5.
    if (events.size() > CONTEXT_MAX_EVENTS) events.erase(events.begin(), events.end() - CONTEXT_MAX_EVENTS);
}

// Events of this thread not yet written (see deferred_writes.hpp), oldest first.
thread_local std::vector<Json> t_held_events;

void write_held_events() {
    if (t_held_events.empty()) return;
    std::vector<Json> held;
    // The held events are taken out first, so the thread's list is empty while the write runs.
    held.swap(t_held_events);
    // The context file's own lock, held across threads and processes.
    FileLock lock(context_file());
    JsonListChange store(context_file(), normal_store);
    for (auto& ev : held)
        store.append("events", std::move(ev));
    store.keep_last("events", CONTEXT_MAX_EVENTS);
    store.save(kPrivateFile);
}

} // namespace

Json load_context_store() {
    Json store = normalized_store(load_json(context_file()));
    if (!t_held_events.empty()) {
        for (const auto& ev : t_held_events)
            store["events"].push_back(ev);
        // The merged list is trimmed the same way the write will trim it.
        keep_last_events(store["events"]);
    }
    return store;
}

void append_context_event(std::string_view role, const Json& text, std::string_view event_type,
                          const std::optional<Json>& extra) {
    Json ev = Json::object();
    ev["time"] = timestamp();
    ev["role"] = std::string(role);
    ev["event_type"] = event_type.empty() ? std::string("message") : std::string(event_type);
    // Text and extra data are each cut to 1200.
    ev["text"] = short_text(text, 1200);
    if (extra) ev["extra"] = safe_json_text(*extra, 1200);
    t_held_events.push_back(std::move(ev));
    if (state_writes_deferred())
        register_deferred_state_writer(write_held_events);
    else
        write_held_events();
}

Json get_context_snapshot(std::size_t max_items) {
    // The last events of the file and of this thread's held ones, copied alone: the store holds many more.
    const std::size_t want = std::min(max_items, CONTEXT_MAX_EVENTS);
    const std::size_t held = t_held_events.size();
    const std::size_t from_held = std::min(held, want);
    Json out = Json::array();
    const std::shared_ptr<const Json> store = load_json_shared(context_file()).value;
    // A file without an "events" array adds nothing; only held events are returned.
    if (store->is_object())
        if (auto it = store->find("events"); it != store->end() && it->is_array()) {
            const std::size_t from_file = std::min(it->size(), want - from_held);
            for (std::size_t i = it->size() - from_file; i < it->size(); ++i)
                out.push_back((*it)[i]);
        }
    for (std::size_t i = held - from_held; i < held; ++i)
        out.push_back(t_held_events[i]);
    return out;
}

void clear_context_store() {
    // Held events are dropped first, so a deferred writer registered earlier finds nothing to
    // write.
    t_held_events.clear();
    FileLock lock(context_file());
    save_json(context_file(), Json{{"events", Json::array()}}, kPrivateFile);
}

} // namespace dz
