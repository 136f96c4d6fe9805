// Action type table, basic detection and tolerant JSON reading.
#include "actions/action_types.hpp"

#include "core/regex.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace dz::actions {

namespace {

// Lookup is an exact match after trimming and lowercasing, and names not listed pass through
// unchanged. For example, " Shell " gives "command", "Reminder" gives "alarm" and "Browser" gives
// "browser".
const std::array<std::pair<std::string_view, std::string_view>, 9> kAliases = {{
    {"shell", "command"},
    {"cmd", "command"},
    {"run_app", "run"},
    {"run_program", "run"},
    {"call_skill", "lib_call"},
    {"use_skill", "lib_call"},
    {"function_call", "lib_call"},
    {"reminder", "alarm"},
    {"set_alarm", "alarm"},
}};

// Keys whose presence names the type, in the order they are tried.
const std::array<std::string_view, 27> kTypeKeys = {
    "message",     "run",       "command",  "python",       "file",           "workspace_memory",
    "computer",    "gui_agent", "download", "image_search", "image_generate", "browser_task",
    "table",       "office",    "esp",      "alarm",        "lib_call",       "environment",
    "skill",       "schedule",  "calendar", "long_memory",  "context_memory", "browser",
    "interpreter", "notify",    "mcp"};

// Returns null for a non-object or a missing key. The pointer refers into `obj` and stays valid
// only while `obj` is unchanged.
const Json* find(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(std::string(key));
    return it == obj.end() ? nullptr : &*it;
}

// Only a string with some non-whitespace character counts, so numbers, arrays and "   " all give
// false.
bool non_blank_text(const Json& obj, std::string_view key) {
    const Json* v = find(obj, key);
    return v && v->is_string() && !trim(v->get_ref<const std::string&>()).empty();
}

// Null, "", [], {}, false and 0 count as empty, while "0" and " " count as non-empty (unlike
// `non_blank_text`). Any other JSON kind counts as non-empty.
bool non_empty_value(const Json& obj, std::string_view key) {
    const Json* v = find(obj, key);
    if (!v || v->is_null()) return false;
    if (v->is_string()) return !v->get_ref<const std::string&>().empty();
    if (v->is_array() || v->is_object()) return !v->empty();
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0.0;
    return true;
}

// Acts only when the text starts with ```. It removes the opening fence with its optional language
// tag, then a closing fence at the very end, then trims. For example, "```json\n{\"a\":1}\n```"
// becomes "{\"a\":1}", while text with a fence only further in is returned unchanged.
std::string strip_code_fence(std::string text) {
    static const Regex open_fence("^```[A-Za-z0-9_-]*\\s*");
    static const Regex close_fence("\\s*```$");
    if (text.rfind("```", 0) != 0) return text;
    text = open_fence.replace(text, "", false);
    text = close_fence.replace(text, "", false);
    return trim(text);
}

// The span runs from the first `open` to the last `close`, both included. For example, "note
// {\"a\":1} end" yields {"a":1}, but any text lying between two separate objects stays inside the
// span.
std::optional<Json> parse_span(const std::string& text, char open, char close) {
    auto first = text.find(open);
    auto last = text.rfind(close);
    if (first == std::string::npos || last == std::string::npos || last <= first) return std::nullopt;
    return parse_json(std::string_view(text).substr(first, last - first + 1));
}

} // namespace

// Built once as a function-local static and searched linearly. It holds canonical names along with
// alias spellings such as "cmd" and "shell".
const std::vector<std::string>& runtime_action_types() {
    static const std::vector<std::string> types = {"ui",
                                                   "cmd",
                                                   "esp",
                                                   "mcp",
                                                   "run",
                                                   "file",
                                                   "none",
                                                   "task",
                                                   "alarm",
                                                   "batch",
                                                   "shell",
                                                   "skill",
                                                   "table",
                                                   "memory",
                                                   "notify",
                                                   "office",
                                                   "python",
                                                   "browser",
                                                   "command",
                                                   "message",
                                                   "calendar",
                                                   "computer",
                                                   "download",
                                                   "function",
                                                   "lib_call",
                                                   "schedule",
                                                   "workflow",
                                                   "gui_agent",
                                                   "environment",
                                                   "interpreter",
                                                   "long_memory",
                                                   "multi_skill",
                                                   "browser_task",
                                                   "image_search",
                                                   "agent_decision",
                                                   "context_memory",
                                                   "image_generate",
                                                   "workspace_memory",
                                                   std::string(kUiCodeSynonym)};
    return types;
}

// The match is exact and case-sensitive, so mixed-case or padded names must be canonicalised
// first.
bool is_runtime_action_type(std::string_view type) {
    const auto& types = runtime_action_types();
    return std::find(types.begin(), types.end(), type) != types.end();
}

// Unknown names come back trimmed and lowercased, and blank input gives "".
std::string canonical_action_type_basic(std::string_view type) {
    std::string name = to_lower(trim(type));
    for (const auto& [given, canonical] : kAliases)
        if (name == given) return std::string(canonical);
    return name;
}

// Detection runs in this order: an explicit type, then the structural keys, then the first key
// from the type-key list, then the field heuristics. For example, {"command":"ls","python":"x"}
// gives "command", because "command" comes before "python" in the list.
std::string detect_action_type_basic(const Json& action) {
    if (action.is_string()) return "message";
    if (!action.is_object()) return "";
    // A non-string type, or one that is blank after trimming, is ignored and detection falls
    // through to the key checks.
    if (const Json* t = find(action, "type"); t && t->is_string()) {
        std::string name = canonical_action_type_basic(t->get_ref<const std::string&>());
        if (!name.empty()) return name;
    }
    if (const Json* w = find(action, "workflow"); w && !w->is_null()) return "workflow";
    if (const Json* d = find(action, "decision"); d && !d->is_null()) return "agent_decision";
    if (const Json* a = find(action, "actions"); a && a->is_array()) return "batch";
    if (const Json* s = find(action, "steps"); s && s->is_array()) return "workflow";
    if (const Json* p = find(action, "plan"); p && p->is_array()) return "workflow";
    // A key counts as soon as it is present and not null, even when empty, so {"command": ""}
    // gives "command". "message" counts only when it is a string.
    for (std::string_view key : kTypeKeys) {
        const Json* v = find(action, key);
        if (!v || v->is_null()) continue;
        if (key == "message" && !v->is_string()) continue;
        return std::string(key);
    }
    // Reached only when no listed key matched, so a "lib" together with a non-empty "function" or
    // "name" is needed to name a lib_call.
    if (non_empty_value(action, "lib") &&
        (non_empty_value(action, "function") || non_empty_value(action, "name")))
        return "lib_call";
    if (non_empty_value(action, "command") || non_empty_value(action, "cmd")) return "command";
    // "code" means python only when no "ui_code" key exists at all, even if that key is null.
    if (non_empty_value(action, "python_code") || non_empty_value(action, "python_task") ||
        (non_empty_value(action, "code") && !find(action, "ui_code")))
        return "python";
    // The text fallback applies only to objects with at most four keys. For example,
    // {"message":{"x":1},"text":"hi"} skips the non-string message and lands here as "message".
    if (non_blank_text(action, "text") && action.size() <= 4) return "message";
    return "";
}

// Tries, in order, the whole fence-stripped text, then the object span, then the array span.
// Because objects come first, "x [{\"a\":1}]" yields {"a":1} rather than the array. Blank text, or
// text where nothing parses, gives `fallback`.
Json parse_json_tolerant(std::string_view raw, const Json& fallback) {
    std::string text = strip_code_fence(trim(raw));
    if (text.empty()) return fallback;
    if (auto whole = parse_json(text)) return *whole;
    if (auto obj = parse_span(text, '{', '}')) return *obj;
    if (auto list = parse_span(text, '[', ']')) return *list;
    return fallback;
}

bool is_placeholder_path_basic(std::string_view path) {
    static const std::array<std::string_view, 6> markers = {"/path/to/", "\\path\\to\\", "example.py",
                                                            "<path>",    "your_file",    "todo"};
    std::string lowered = to_lower(path);
    return std::any_of(markers.begin(), markers.end(),
                       [&](std::string_view m) { return lowered.find(m) != std::string::npos; });
}

} // namespace dz::actions
