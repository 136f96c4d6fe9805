#include "memory/long_term_memory.hpp"

#include "core/clock.hpp"
#include "core/context_store.hpp"
#include "core/file_identity.hpp"
#include "core/json_store.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "memory/action_fields.hpp"
#include "memory/item_texts.hpp"
#include "memory/note_archive.hpp"
#include "memory/terms.hpp"
#include "memory/workspace_notes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace dz::memory {

namespace {

// Memories are the user's own: the file is owner-only.
constexpr SaveOptions kPrivateFile{.secret = true};

const char* const kLists[] = {"episodes", "artifacts", "lessons"};

Json default_store() {
    return Json{{"profile",
                 {{"assistant_name", "DozuDE"},
                  {"user_preferences", Json::array()},
                  {"important_facts", Json::array()}}},
                {"episodes", Json::array()},
                {"artifacts", Json::array()},
                {"lessons", Json::array()}};
}

Json clean_texts(const Json& list) {
    Json out = Json::array();
    if (!list.is_array()) return out;
    for (const auto& v : list) {
        if (v.is_null()) continue;
        std::string t = trim(v.is_string() ? v.get<std::string>() : text_form(v));
        if (!t.empty()) out.push_back(t);
    }
    return out;
}

std::string micro_stamp() {
    double now = clock().epoch_seconds();
    std::time_t secs = static_cast<std::time_t>(now);
    long micros = static_cast<long>(std::llround((now - static_cast<double>(secs)) * 1e6)) % 1000000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    char out[64];
    std::snprintf(out, sizeof out, "%s_%06ld", buf, micros);
    return out;
}

// A text as clean_texts leaves it: trimmed and not empty.
bool is_clean_text(const Json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    return !s.empty() && trim(s) == s;
}

bool is_clean_text_list(const Json& list) {
    return list.is_array() && std::all_of(list.begin(), list.end(), is_clean_text);
}

// True when normalize_long_term_memory would give the store back unchanged, checked without building a
// copy: the store is read several times per request and is large.
bool is_normal_store(const Json& store) {
    static const char* const kKeys[] = {"profile", "episodes", "artifacts", "lessons"};
    if (!store.is_object() || store.size() != 4) return false;
    std::size_t i = 0;
    for (auto it = store.begin(); it != store.end(); ++it, ++i)
        if (it.key() != kKeys[i]) return false;
    const Json& profile = store["profile"];
    static const char* const kProfileKeys[] = {"assistant_name", "user_preferences", "important_facts"};
    if (!profile.is_object() || profile.size() != 3) return false;
    i = 0;
    for (auto it = profile.begin(); it != profile.end(); ++it, ++i)
        if (it.key() != kProfileKeys[i]) return false;
    if (!is_clean_text(profile["assistant_name"]) || !is_clean_text_list(profile["user_preferences"]) ||
        !is_clean_text_list(profile["important_facts"]))
        return false;
    for (const char* key : kLists) {
        const Json& list = store[key];
        if (!list.is_array() || list.size() > LONG_MEMORY_LIST_MAX) return false;
        for (const auto& item : list)
            if (!item.is_object()) return false;
    }
    return true;
}

// The store as this process last read or wrote it: the parsed store, the text of each list item as it
// stands in the file, and what a search looks in per item. Reading checks the file against what it came
// from, so a change by anyone else means a new parse; adding an item changes it in place when no reader
// holds it, so the items of a full store (1200) are neither copied, compared nor written out anew for one
// more.
struct StoreState {
    Json store;
    MemberElementTexts texts;         // per member of `store`; none: not known
    std::array<ItemSearch, 3> search; // per list of kLists, in list order
    // Per list, each item's time as text_of gives it, side by side: the most recent items are picked from
    // all of them for every request's overview, without looking into every item.
    std::array<std::vector<std::string>, 3> times;
    // The text last written of this store holds no replacement character (see add_item_locked); false when
    // not known.
    bool clean = false;
};

// The file is known to hold `bytes` while it is found as `seen` describes it, when that was settled before
// the bytes were read or written (a later write, even in place with the same size, then shows as a new
// identity), or when `seen` is this process's own write that the kernel reports untouched since (so a read
// right after the program's own write reads nothing). Otherwise the bytes are read and compared.
struct StateCache {
    std::mutex mu;
    std::string path;
    std::string bytes; // the file's bytes that `state` stands for
    SeenFile seen;     // the file when `bytes` were known
    std::shared_ptr<StoreState> state;
};

StateCache& state_cache() {
    static StateCache cache;
    return cache;
}

// `seen`: the file, taken before `bytes` were read or after they were written (under the file's lock).
void remember_state(const fs::path& path, std::string bytes, std::shared_ptr<StoreState> state,
                    SeenFile seen) {
    StateCache& c = state_cache();
    std::lock_guard lock(c.mu);
    c.path = path.string();
    c.bytes = std::move(bytes);
    c.state = std::move(state);
    c.seen = std::move(seen);
}

// The item's text member, or empty when it has none (as json_str reads it).
std::string_view text_of(const Json& item, const char* key) {
    const Json* v = json_get(item, key);
    return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

std::shared_ptr<StoreState> make_state(Json store) {
    auto state = std::make_shared<StoreState>();
    state->store = std::move(store);
    for (std::size_t k = 0; k < 3; ++k)
        for (const auto& item : state->store[kLists[k]]) {
            state->search[k].push_back(item_text(item));
            state->times[k].emplace_back(text_of(item, "time"));
        }
    return state;
}

// Loads under the caller's lock (which every writer of the file holds). Damage is repaired by replacing; an
// I/O error is raised.
std::shared_ptr<const StoreState> load_state_locked(const fs::path& path) {
    SeenFile seen = SeenFile::of(path);
    StateCache& c = state_cache();
    {
        std::lock_guard lock(c.mu);
        if (c.state && c.path == path.string() && c.seen.unchanged_at(seen)) return c.state;
    }
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    {
        std::lock_guard lock(c.mu);
        if (c.state && c.path == path.string() && file_holds(path, c.bytes)) {
            c.seen = std::move(seen);
            return c.state;
        }
    }
    std::string bytes;
    SharedLoadResult res = load_json_shared(path);
    if (res.status == LoadStatus::io_error)
        throw std::runtime_error("long-term memory unreadable: " + path.string() + ": " + res.error);
    Json store;
    if (res.status == LoadStatus::ok && is_normal_store(*res.value)) {
        store = *res.value;
    } else {
        store = normalize_long_term_memory(*res.value);
        if (res.status == LoadStatus::missing || res.status == LoadStatus::damaged || store != *res.value)
            save_json(path, store, kPrivateFile);
    }
    auto state = make_state(std::move(store));
    seen = SeenFile::of(path);
    if (read_file_bytes(path, bytes)) remember_state(path, std::move(bytes), state, std::move(seen));
    return state;
}

std::shared_ptr<const StoreState> read_state(const fs::path& path) {
    FileLock lock(path);
    return load_state_locked(path);
}

// Adds an item to a list (keeping the last LONG_MEMORY_LIST_MAX) and writes the store, under the file's lock.
void add_item_locked(const fs::path& path, std::size_t list, const Json& item) {
    std::shared_ptr<const StoreState> current = load_state_locked(path);
    std::shared_ptr<StoreState> state;
    {
        StateCache& c = state_cache();
        std::lock_guard lock(c.mu);
        if (c.state && c.state.get() == current.get()) {
            // Readers take the state under the file's lock, which is held here: if only the cache and this
            // call hold it, none will read it until it is written.
            if (c.state.use_count() == 2) state = c.state;
            c.state.reset();
        }
    }
    if (!state) state = std::make_shared<StoreState>(*current);
    current.reset();
    // Members in store order: profile, then the lists.
    const std::size_t member = list + 1;
    Json& items = state->store[kLists[list]];
    auto& texts = state->texts;
    const bool texts_known = texts.size() == state->store.size() && texts[member].size() == items.size();
    items.push_back(item);
    state->search[list].push_back(item_text(item));
    state->times[list].emplace_back(text_of(item, "time"));
    // With every other text kept, the text differs from the last one written only by the new item's.
    const bool only_new_text_unknown = texts_known && state->clean;
    if (texts_known)
        texts[member].push_back(pretty_json_at(item, 2));
    else
        texts.clear();
    if (items.size() > LONG_MEMORY_LIST_MAX) {
        items.erase(items.begin());
        state->search[list].pop_front();
        state->times[list].erase(state->times[list].begin());
        if (texts_known) texts[member].erase(texts[member].begin());
    }
    std::string text = pretty_json_reusing(state->store, texts);
    if (!save_json_text(path, text, kPrivateFile))
        throw std::runtime_error("long-term memory could not be saved: " + path.string());
    // Text that is not valid UTF-8 is written replaced, so the store is not what the file says: not kept (a
    // replacement character anywhere is taken as a sign of it). Known clean, only the new item's text can
    // hold one.
    const std::string_view written = only_new_text_unknown ? std::string_view(texts[member].back()) : text;
    state->clean = !json_text_has_replacements(written);
    if (state->clean) remember_state(path, std::move(text), std::move(state), SeenFile::of(path));
}

// An item of the store, ranked or ordered by reference: only the items answered are copied.
struct ItemRef {
    const Json* item;
    const char* category;
    std::string_view time;
    int score = 0;
    std::size_t at = 0; // position in the store's lists, for ties
};

// The `limit` most recent items of the store, most recent first (the earlier in list order first among
// equal times).
std::vector<ItemRef> most_recent(const StoreState& state, int limit) {
    std::vector<ItemRef> items;
    for (std::size_t k = 0; k < 3; ++k) {
        const Json& list = state.store[kLists[k]];
        for (std::size_t j = 0; j < list.size(); ++j)
            items.push_back({&list[j], kLists[k], state.times[k][j], 0, items.size()});
    }
    const std::size_t n = std::min(items.size(), static_cast<std::size_t>(std::max(1, limit)));
    // Ordered by position among equal times: the order a stable sort gives.
    std::partial_sort(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n), items.end(),
                      [](const ItemRef& a, const ItemRef& b) {
                          if (a.time != b.time) return a.time > b.time;
                          return a.at < b.at;
                      });
    items.resize(n);
    return items;
}

} // namespace

fs::path long_term_memory_file() {
    return data_file("long_term_memory.json");
}

Json normalize_long_term_memory(const Json& payload) {
    Json store = default_store();
    if (!payload.is_object()) return store;
    Json profile = payload.contains("profile") ? payload["profile"] : Json::object();
    if (profile.is_object()) {
        std::string name = trim(json_str(profile, "assistant_name"));
        store["profile"]["assistant_name"] = name.empty() ? "DozuDE" : name;
        store["profile"]["user_preferences"] = clean_texts(profile.value("user_preferences", Json::array()));
        store["profile"]["important_facts"] = clean_texts(profile.value("important_facts", Json::array()));
    }
    for (const char* key : kLists) {
        const Json* list = json_get(payload, key);
        if (!list || !list->is_array()) continue;
        Json kept = Json::array();
        for (const auto& item : *list)
            if (item.is_object()) kept.push_back(item);
        if (kept.size() > LONG_MEMORY_LIST_MAX)
            kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(LONG_MEMORY_LIST_MAX));
        store[key] = std::move(kept);
    }
    return store;
}

Json ensure_long_term_memory_file(const fs::path& path) {
    return read_state(path)->store;
}

void save_long_term_memory(const fs::path& path, const Json& payload) {
    FileLock lock(path);
    save_json(path, normalize_long_term_memory(payload), kPrivateFile);
}

Json record_memory_item(const fs::path& path, const MemoryRecord& record) {
    std::string category = to_lower(trim(record.category));
    if (category != "episodes" && category != "artifacts" && category != "lessons") category = "episodes";
    std::string title = trim(record.title);
    std::string source = trim(record.source);
    std::string status = trim(record.status);
    Json item = Json::object();
    item["id"] = category.substr(0, category.size() - 1) + "_" + micro_stamp();
    item["time"] = timestamp();
    item["title"] = title.empty() ? "memory" : title;
    item["text"] = record.text;
    item["source"] = source.empty() ? "assistant" : source;
    item["request"] = record.request;
    item["status"] = status.empty() ? "info" : status;
    item["tags"] = clean_texts(record.tags);
    item["artifacts"] = clean_texts(record.artifacts);
    item["metadata"] = record.metadata.is_object() ? record.metadata : Json::object();

    FileLock lock(path);
    const std::size_t list = category == "episodes" ? 0 : category == "artifacts" ? 1 : 2;
    add_item_locked(path, list, item);
    return item;
}

int score_memory_item(const Json& item, const std::vector<std::string>& terms) {
    std::vector<std::string> tags;
    if (const Json* t = json_get(item, "tags"); t && t->is_array())
        for (const auto& v : *t)
            tags.push_back(v.is_string() ? v.get<std::string>() : text_form(v));
    std::string title = to_lower(json_str(item, "title"));
    std::string hay = to_lower(json_str(item, "title") + "\n" + json_str(item, "text") + "\n" +
                               json_str(item, "request") + "\n" + join(tags, " "));
    int score = 0;
    for (const auto& term : terms) {
        if (hay.find(term) != std::string::npos) score += 3;
        if (title.find(term) != std::string::npos) score += 2;
    }
    return score;
}

Json search_memory_items(const fs::path& path, std::string_view query, int limit) {
    auto terms = extract_terms(query);
    if (terms.empty()) return Json::array();
    const auto state = read_state(path);
    const std::size_t n = static_cast<std::size_t>(std::max(1, limit));
    std::array<std::vector<int>, 3> scores;
    std::vector<int> positive;
    for (std::size_t k = 0; k < 3; ++k) {
        scores[k] = state->search[k].scores(terms);
        for (int score : scores[k])
            if (score > 0) positive.push_back(score);
    }
    // Only items scoring at least the n-th best score can be answered: the others are not looked at again.
    int least = 1;
    if (positive.size() > n) {
        std::nth_element(positive.begin(), positive.begin() + static_cast<std::ptrdiff_t>(n - 1),
                         positive.end(), std::greater<>());
        least = positive[n - 1];
    }
    std::vector<ItemRef> hits;
    for (std::size_t k = 0; k < 3; ++k) {
        const Json& items = state->store[kLists[k]];
        for (std::size_t i = 0; i < items.size(); ++i)
            if (scores[k][i] >= least)
                hits.push_back({&items[i], kLists[k], state->times[k][i], scores[k][i], hits.size()});
    }
    // Only the hits answered are put in order; by position among equal scores and times, as a stable sort
    // orders them.
    const std::size_t shown = std::min(hits.size(), n);
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(shown), hits.end(),
                      [](const ItemRef& a, const ItemRef& b) {
                          if (a.score != b.score) return a.score > b.score;
                          if (a.time != b.time) return a.time < b.time;
                          return a.at < b.at;
                      });
    Json out = Json::array();
    for (std::size_t i = 0; i < shown; ++i) {
        Json hit = *hits[i].item;
        hit["category"] = hits[i].category;
        hit["score"] = hits[i].score;
        hit["excerpt"] = cp_prefix(json_str(*hits[i].item, "text"), 320);
        out.push_back(std::move(hit));
    }
    return out;
}

Json build_memory_context(const fs::path& path, std::string_view query, int limit) {
    Json results = search_memory_items(path, query, limit);
    return Json{{"query", trim(query)}, {"count", results.size()}, {"results", results}};
}

Json recent_memory_items(const fs::path& path, int limit) {
    const auto state = read_state(path);
    Json out = Json::array();
    for (const ItemRef& ref : most_recent(*state, limit)) {
        Json copy = *ref.item;
        copy["category"] = ref.category;
        out.push_back(std::move(copy));
    }
    return out;
}

Json recent_memory_overview(const fs::path& path, int limit, int titles) {
    const auto state = read_state(path);
    // The count of the most recent `limit` items, the titles of the first of them: only those are ordered.
    std::size_t total = 0;
    for (const auto& times : state->times)
        total += times.size();
    const int shown = std::clamp(titles, 0, std::max(1, limit));
    const std::vector<ItemRef> recent = shown > 0 ? most_recent(*state, shown) : std::vector<ItemRef>();
    Json out = Json{{"count", std::min(total, static_cast<std::size_t>(std::max(1, limit)))},
                    {"recent_titles", Json::array()}};
    for (std::size_t i = 0; i < recent.size(); ++i) {
        std::string title = trim(text_of(*recent[i].item, "title"));
        if (!title.empty()) out["recent_titles"].push_back(std::move(title));
    }
    return out;
}

Json summarize_task_outcome(std::string_view request_text, std::string_view response_text,
                            const Json& execution_results, const Json& repair_results,
                            std::string_view repair_error, std::string_view followup_text) {
    std::vector<std::string> labels;
    Json artifacts = Json::array();
    auto scan = [&](const Json& results) {
        if (!results.is_array()) return;
        for (const auto& r : results) {
            if (!r.is_object()) continue;
            std::string type = json_str(r, "type");
            if (type.empty()) type = "action";
            labels.push_back(type + ":" + (json_bool(r, "ok") ? "ok" : "fail"));
            const Json* data = json_get(r, "data");
            if (!data || !data->is_object()) continue;
            for (const char* key : {"path", "output_path", "pdf_path", "quarantined_to"}) {
                std::string v = trim(json_str(*data, key));
                if (!v.empty()) artifacts.push_back(v);
            }
        }
    };
    scan(execution_results);
    scan(repair_results);
    std::vector<std::string> lines = {"request: " + std::string(request_text),
                                      "response: " + std::string(response_text)};
    if (!labels.empty()) {
        std::vector<std::string> first(labels.begin(),
                                       labels.begin() + std::min<std::size_t>(12, labels.size()));
        lines.push_back("actions: " + join(first, " / "));
    }
    if (!trim(followup_text).empty()) lines.push_back("followup: " + std::string(followup_text));
    if (!trim(repair_error).empty()) lines.push_back("repair: " + std::string(repair_error));
    std::vector<std::string> kept;
    for (auto& l : lines)
        if (!trim(l).empty()) kept.push_back(l);
    std::string title = cp_prefix(trim(request_text), 120);
    if (title.empty()) title = "task outcome";
    if (artifacts.size() > 20) artifacts.erase(artifacts.begin() + 20, artifacts.end());
    bool repaired = repair_results.is_array() && !repair_results.empty();
    std::string status = repaired ? "repaired" : (!trim(repair_error).empty() ? "needs_attention" : "done");
    return Json{{"title", title}, {"text", join(kept, "\n")}, {"artifacts", artifacts}, {"status", status}};
}

OpResult execute_long_memory_runtime(const Json& action_in, bool details) {
    try {
        const Json action = action_in.is_object() ? action_in : Json::object();
        std::string op = to_lower(trim(field_text(action, {"operation", "op", "action"})));
        if (op.empty()) op = "remember";
        fs::path path = long_term_memory_file();
        ensure_long_term_memory_file(path);
        if (op == "remember" || op == "write" || op == "create" || op == "append" || op == "store") {
            std::string text = field_text(action, {"text", "content"});
            if (trim(text).empty()) return OpResult::failure("memory text required");
            std::string title = trim(field_text(action, {"title"}));
            if (title.empty()) title = cp_prefix(trim(text), 80);
            if (title.empty()) title = "long memory";
            MemoryRecord rec;
            rec.category = field_text(action, {"category"});
            if (trim(rec.category).empty()) rec.category = "episodes";
            rec.title = title;
            rec.text = text;
            rec.tags = action.value("tags", Json::array());
            rec.source = field_text(action, {"source"});
            rec.request = field_text(action, {"request"});
            rec.status = field_text(action, {"status"});
            rec.artifacts = action.value("artifacts", Json::array());
            const Json* meta = json_get(action, "metadata");
            rec.metadata = meta && meta->is_object() ? *meta : Json::object();
            Json entry = record_memory_item(path, rec);

            Json note;
            try {
                Json tags = Json::array({"long_memory"});
                for (const auto& t : clean_texts(rec.tags))
                    tags.push_back(t);
                note = write_system_note(workspace_memory_dir(), title, text, tags,
                                         entry["source"].get<std::string>())
                           .string();
            } catch (const std::exception& e) {
                note = Json{{"ok", false}, {"error", e.what()}};
            }
            append_context_event("assistant", text, "long_memory");
            std::string message = "long-term memory saved";
            if (!details) return OpResult::success(message);
            return OpResult::success(
                Json{{"operation", op}, {"entry", entry}, {"workspace_note", note}, {"message", message}});
        }
        if (op == "search" || op == "find" || op == "query") {
            std::string query = field_text(action, {"query", "keywords", "text"});
            Json ctx = build_memory_context(path, query, field_int(action, "limit", 6));
            Json result = Json{{"operation", op},
                               {"query", ctx["query"]},
                               {"count", ctx["count"]},
                               {"results", ctx["results"]}};
            if (!details) return OpResult::success(safe_json_text(result, 1800));
            return OpResult::success(result);
        }
        if (op == "recent" || op == "list" || op == "latest") {
            Json items = recent_memory_items(path, field_int(action, "limit", 10));
            Json result = Json{{"operation", op}, {"items", items}, {"count", items.size()}};
            if (!details) return OpResult::success(safe_json_text(result, 1800));
            return OpResult::success(result);
        }
        return OpResult::failure("unsupported long_memory operation: " + op);
    } catch (const std::exception& e) {
        return OpResult::failure(std::string(e.what()));
    }
}

} // namespace dz::memory
