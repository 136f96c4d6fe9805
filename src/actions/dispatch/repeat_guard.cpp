// The action repeat guard.
#include "actions/dispatch/repeat_guard.hpp"

#include "actions/dispatch/dispatcher.hpp"
#include "actions/normalize/normalize.hpp"

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "security/policy.hpp"
#include "security/secret_mask.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace dz::actions {

namespace {

// A linear search over the list that action_wrapper_meta_keys returns; payload_digest uses it to
// leave those keys out when it digests an action's flat fields.
bool is_wrapper_key(const std::string& key) {
    const auto& keys = action_wrapper_meta_keys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// One attempt that the guard allowed. Only `time` and `signature` are read when attempts are
// counted; `type` is the lowercased, trimmed "type" field as check_action_guard read it.
struct HistoryEntry {
    double time; // monotonic seconds: ages must not jump with the wall clock
    std::string signature;
    std::string type;
};

std::mutex g_guard_lock; // guards g_history: a check counts and records under one hold
// Oldest entry at the front, newest at the back; entries are appended in time order because the
// time is read while the lock is held.
std::deque<HistoryEntry> g_history;

// The code field of the legacy UI-code type, named after the window toolkit.
constexpr std::string_view kToolkitCodeField = "pyqt_code";

// Types whose signature fields the table below derives; every other type adds a digest of its own payload.
constexpr std::array<std::string_view, 20> kTabledTypes = {
    "office",       "file",     "command",        "python",         "esp",
    "browser_task", "download", "image_search",   "image_generate", "table",
    "run",          "computer", "skill",          "notify",         "mcp",
    "alarm",        "workflow", "agent_decision", "multi_skill",    "batch"};
// The types whose nested object adds operation, path, target and session to the signature in the
// shared branch below; every one of them is also in kTabledTypes.
constexpr std::array<std::string_view, 10> kServiceTypes = {
    "download", "image_search", "image_generate", "table", "run",
    "computer", "skill",        "notify",         "mcp",   "alarm"};

// A linear membership test over either type table.
template <class Table> bool listed(const Table& table, std::string_view value) {
    return std::find(table.begin(), table.end(), value) != table.end();
}

// Strings are taken as they are; other values go through text_form, so a number or an object still
// gives comparable text.
std::string as_text(const Json& v) {
    return v.is_string() ? v.get<std::string>() : text_form(v);
}

// The trimmed text of the first truthy source among `keys` of `obj`; empty when none.
std::string first_text(const Json& obj, std::initializer_list<std::string_view> keys) {
    // Arrays, strings and other non-objects yield no fields at all.
    if (!obj.is_object()) return "";
    for (auto key : keys) {
        auto it = obj.find(key);
        // A key whose value json_truthy rejects is skipped and the next key is tried, so with
        // "operation" absent the value of "action" is used.
        if (it != obj.end() && json_truthy(*it)) return trim(as_text(*it));
    }
    return "";
}

// An empty value takes the fallback; any non-empty value is kept even when the fallback differs.
std::string or_else(std::string value, const std::string& fallback) {
    return value.empty() ? fallback : value;
}

// Keys sorted at every level, so that the same payload always gives the same text.
Json sorted_copy(const Json& value) {
    // Arrays keep their element order, because order is part of their meaning; only their elements
    // are sorted inside.
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value)
            out.push_back(sorted_copy(item));
        return out;
    }
    if (!value.is_object()) return value;
    // std::map orders the keys bytewise. The pointers avoid copying subtrees before they are
    // sorted, and they stay valid because `value` is const and outlives the loop.
    std::map<std::string, const Json*> keys;
    for (auto it = value.begin(); it != value.end(); ++it)
        keys.emplace(it.key(), &it.value());
    Json out = Json::object();
    for (const auto& [key, item] : keys)
        out[key] = sorted_copy(*item);
    return out;
}

// Digest of the action's own payload: the object under its type's name, else its flat fields without
// the wrapper keys.
std::string payload_digest(const Json& action, const std::string& type) {
    Json payload;
    // When the action holds an object under its type's name, only that object is digested, so
    // wrapper fields next to it do not change the signature.
    if (auto it = action.find(type); it != action.end() && it->is_object()) {
        payload = *it;
    } else {
        payload = Json::object();
        for (auto it2 = action.begin(); it2 != action.end(); ++it2)
            if (!is_wrapper_key(it2.key())) payload[it2.key()] = it2.value();
    }
    std::string text;
    try {
        // The replace error handler substitutes invalid UTF-8 instead of throwing; any other
        // exception falls back to text_form of the unsorted payload.
        text = sorted_copy(payload).dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception&) {
        text = text_form(payload);
    }
    // The hash, not the payload text, enters the signature, so large payloads still differ on any
    // field without making the signature long.
    return sha256_hex(text, 16);
}

// Keeps at most `count` items, each cut by short_text to `limit`. A plan item object shows its
// first truthy title, goal or id; a step object shows its truthy "action"; any other item is
// shortened as it is. A non-array gives an empty array.
Json short_items(const Json& list, std::size_t count, std::size_t limit, bool plan_item) {
    Json out = Json::array();
    if (!list.is_array()) return out;
    for (std::size_t i = 0; i < list.size() && i < count; ++i) {
        const Json& item = list[i];
        Json shown = item;
        if (item.is_object()) {
            if (plan_item) {
                for (auto key : {"title", "goal", "id"}) {
                    auto it = item.find(key);
                    if (it != item.end() && json_truthy(*it)) {
                        shown = *it;
                        break;
                    }
                }
            } else if (auto it = item.find("action"); it != item.end() && json_truthy(*it)) {
                shown = *it;
            }
        }
        out.push_back(short_text(shown, limit));
    }
    return out;
}

// Answers a reference, so the null case needs a static object that outlives the call; callers test
// is_array before they use the result.
const Json& list_or_null(const Json& obj, std::string_view key) {
    static const Json kNull;
    const Json* v = json_get(obj, key);
    return v && v->is_array() ? *v : kNull;
}

// The fields are copied into one JSON object and printed compactly; if that throws, text_form of
// the record cut to 320 characters is used instead.
std::string signature_text(const std::map<std::string, Json>& fields) {
    Json record = Json::object();
    for (const auto& [key, value] : fields)
        record[key] = value;
    try {
        return compact_json(record);
    } catch (const std::exception&) {
        return short_text(text_form(record), 320);
    }
}

// The info record for actions the guard does not count: an empty signature and count 0, with no
// limit or window.
Json skipped_info() {
    Json info = Json::object();
    info["signature"] = "";
    info["count"] = 0;
    return info;
}

} // namespace

// A non-object action (a bare string, for example) is its own signature, shortened to 300
// characters.
std::string build_action_guard_signature(const Json& action) {
    if (!action.is_object()) return short_text(action, 300);

    // Base fields every object action gets; a missing key yields "", so a missing field and an
    // empty one give the same signature.
    std::map<std::string, Json> f;
    f["type"] = first_text(action, {"type"});
    f["operation"] = first_text(action, {"operation", "action"});
    f["command"] = first_text(action, {"command", "cmd"});
    f["path"] = first_text(action, {"path"});
    f["target"] = first_text(action, {"target", "url"});
    f["session_id"] = first_text(action, {"session_id"});
    f["function"] = first_text(action, {"function", "function_name"});
    f["skill"] = first_text(action, {"name", "lib_name", "module"});
    // Code from any of the four keys enters only as a 240-character preview, so two actions differ
    // here only if their previews differ.
    std::string code = first_text(action, {"python_code", "code", "ui_code", kToolkitCodeField});
    if (!code.empty()) f["code_preview"] = short_text(code, 240);

    const std::string given = to_lower(f["type"].get<std::string>());
    // "shell" and "cmd" are commands: their working folder and session belong in the signature too.
    const std::string type = given.empty() ? given : detect_action_type(Json{{"type", given}});
    // The nested payload is looked up under the canonical name first, then under the spelling the
    // action used, such as "shell" for a command.
    const Json* nested = json_get(action, type);
    if (!nested || !nested->is_object()) nested = json_get(action, given);
    const bool has_nested = nested && nested->is_object();
    const Json& src = has_nested ? *nested : action;
    // The top-level operation and target are saved before the branches overwrite them, so they can
    // serve as fallbacks.
    const std::string base_op = f["operation"].get<std::string>();
    const std::string base_target = f["target"].get<std::string>();

    // Office and file add their fields only when a nested object exists; otherwise the base fields
    // stand.
    if (type == "office" && has_nested) {
        f["app"] = first_text(src, {"app"});
        f["operation"] = or_else(first_text(src, {"operation", "action"}), base_op);
        f["path"] = first_text(src, {"path"});
        f["output_path"] = first_text(src, {"output_path", "pdf_path"});
    } else if (type == "file" && has_nested) {
        f["operation"] = or_else(first_text(src, {"op"}), base_op);
        f["path"] = first_text(src, {"path"});
        f["target"] = first_text(src, {"dest", "url"});
    } else if (type == "command") {
        f["operation"] = "command";
        f["command"] = first_text(src, {"command", "cmd"});
        f["path"] = first_text(src, {"cwd", "workdir"});
        f["session_id"] = first_text(src, {"session_id"});
    } else if (type == "python") {
        f["operation"] = "python";
        f["session_id"] = first_text(src, {"session_id"});
        // The nested code is preferred; the top-level code found earlier is the fallback.
        std::string own = or_else(first_text(src, {"python_code", "code"}), code);
        if (!own.empty()) f["code_preview"] = short_text(own, 240);
    } else if (type == "esp" && has_nested) {
        f["device"] = first_text(src, {"device"});
        f["mode"] = first_text(src, {"mode"});
        // Pin and value go in as raw JSON, not text, so 1 and "1" give different signatures; a
        // missing key gives null.
        auto raw = [&src](const char* key) {
            auto it = src.find(key);
            return it == src.end() ? Json() : *it;
        };
        f["pin"] = raw("pin");
        f["value"] = raw("value");
    } else if (type == "browser_task" && has_nested) {
        f["workflow_name"] = first_text(src, {"name"});
        Json plan = Json::array();
        // At most the first 5 plan items, each cut to 80 characters.
        if (const Json& items = list_or_null(src, "plan"); items.is_array())
            for (std::size_t i = 0; i < items.size() && i < 5; ++i)
                plan.push_back(short_text(items[i], 80));
        f["workflow_plan"] = std::move(plan);
    } else if (listed(kServiceTypes, type) && has_nested) {
        f["operation"] = or_else(first_text(src, {"operation", "action"}), base_op);
        f["path"] = first_text(src, {"path", "output_path", "folder"});
        // The target comes from url, query or tool, else the top-level target; for "alarm" a time
        // or time label replaces it.
        std::string target = or_else(first_text(src, {"url", "query", "tool"}), base_target);
        f["session_id"] = or_else(first_text(src, {"session_id"}), f["session_id"].get<std::string>());
        if (type == "alarm") target = or_else(first_text(src, {"time", "time_label"}), target);
        f["target"] = target;
    } else if (type == "workflow" || type == "agent_decision" || type == "multi_skill") {
        // All three types look under a "workflow" object when there is one, else at the action
        // itself; "steps" is used when it is a list, else "actions", 4 items each.
        const Json* wf = json_get(action, "workflow");
        const Json& body = wf && wf->is_object() ? *wf : action;
        f["workflow_name"] = first_text(body, {"name", "summary"});
        f["workflow_plan"] = short_items(list_or_null(body, "plan"), 4, 80, true);
        const Json& steps = list_or_null(body, "steps");
        f["workflow_steps"] =
            short_items(steps.is_array() ? steps : list_or_null(body, "actions"), 4, 80, false);
    } else if (type == "batch") {
        if (const Json& items = list_or_null(action, "actions"); items.is_array()) {
            Json types = Json::array();
            // Only the first 6 items are looked at, and non-object items among them add no type,
            // so a batch of 6 strings gives an empty list.
            for (std::size_t i = 0; i < items.size() && i < 6; ++i)
                if (items[i].is_object()) types.push_back(detect_action_type(items[i]));
            f["batch_types"] = std::move(types);
        }
    }
    // Types with no table entry, such as "gui_agent" or an empty type, are told apart by a digest
    // of their own payload.
    if (!listed(kTabledTypes, type))
        f["payload_digest"] = payload_digest(action, type.empty() ? given : type);
    return signature_text(f);
}

GuardDecision check_action_guard(const Json& action) {
    GuardDecision out;
    // `allowed` keeps its default true, so a skipped action always passes and is never recorded.
    if (!action.is_object()) {
        out.info = skipped_info();
        return out;
    }
    // The raw "type" field is compared here, lowercased and trimmed, not the canonical type; only
    // literal "message" and "memory" are skipped.
    std::string type = to_lower(trim(json_str(action, "type")));
    if (type == "message" || type == "memory") {
        out.info = skipped_info();
        return out;
    }
    out.signature = build_action_guard_signature(action);
    out.masked_signature = security::mask_secrets_in_text(out.signature);
    int count = 0;
    {
        std::lock_guard lock(g_guard_lock);
        // The time is read while the lock is held, so entries are appended in time order and no
        // other check can run between counting and recording.
        const double now = clock().monotonic_seconds();
        for (const auto& entry : g_history)
            if (now - entry.time <= ACTION_REPEAT_WINDOW_SEC && entry.signature == out.signature) ++count;
        ++count;
        out.allowed = count <= ACTION_REPEAT_LIMIT;
        // A refused attempt is not recorded, so refusals do not prolong the block; once the oldest
        // matching entry is older than the window, the count falls and the action passes again.
        if (out.allowed) {
            g_history.push_back({now, out.signature, type});
            // Past 80 entries the oldest is dropped even when it is still inside the window.
            while (g_history.size() > ACTION_EXECUTION_HISTORY_SIZE)
                g_history.pop_front();
        }
    }
    out.info = Json::object();
    out.info["signature"] = out.masked_signature;
    out.info["count"] = count;
    out.info["limit"] = ACTION_REPEAT_LIMIT;
    out.info["window_sec"] = ACTION_REPEAT_WINDOW_SEC;
    return out;
}

// Counts every entry inside the window, whatever its signature; older entries stay in the deque
// until newer ones push them out, but they are not counted.
Json get_action_guard_snapshot() {
    std::size_t tracked = 0;
    {
        std::lock_guard lock(g_guard_lock);
        const double now = clock().monotonic_seconds();
        for (const auto& entry : g_history)
            if (now - entry.time <= ACTION_REPEAT_WINDOW_SEC) ++tracked;
    }
    Json snap = Json::object();
    snap["tracked"] = tracked;
    snap["repeat_limit"] = ACTION_REPEAT_LIMIT;
    snap["window_sec"] = ACTION_REPEAT_WINDOW_SEC;
    return snap;
}

// A missing count reads as 0, and a missing window reads as ACTION_REPEAT_WINDOW_SEC.
std::string action_guard_message(const Json& info) {
    return fmt::format("action blocked by guard: repeated {} times within {}s",
                       text_form(info.value("count", Json(0))),
                       text_form(info.value("window_sec", Json(ACTION_REPEAT_WINDOW_SEC))));
}

// Holds the same lock as the checks, so a concurrent check sees either the full history or none of
// it.
void reset_action_guard() {
    std::lock_guard lock(g_guard_lock);
    g_history.clear();
}

} // namespace dz::actions
