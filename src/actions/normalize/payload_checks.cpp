// Whether a payload holds anything that can run, and which action types it holds.
#include "actions/dispatch/dispatcher.hpp"
#include "actions/normalize/action_types.hpp"
#include "actions/normalize/normalize.hpp"
#include "actions/normalize/normalize_detail.hpp"

#include "core/text.hpp"

#include <array>
#include <functional>
#include <set>

namespace dz::actions {

using namespace detail;

namespace {

// Step lists a decision may run: branch bodies, the default, and the single-condition outcomes.
const std::array<std::string_view, 9> kDecisionLists = {"then",    "do",       "actions",   "default", "else",
                                                        "if_true", "if_false", "otherwise", "steps"};
// Keys read from an if/while/loop step: the decision lists without "default".
const std::array<std::string_view, 8> kControlLists = {"then",      "else",    "if_true", "if_false",
                                                       "otherwise", "actions", "steps",   "do"};

// A control step has no non-blank "type" and carries "if", "while" or "loop". Such a step is
// walked through its lists instead of being typed.
bool is_control_step(const Json& obj) {
    return !non_blank(obj, "type") &&
           (has_value(obj, "if") || has_value(obj, "while") || has_value(obj, "loop"));
}

// Calls `visit` on every member of a step list (a list, a single object, or a step map).
void each_member(const Json& value, const std::function<void(const Json&)>& visit) {
    // Values that are neither arrays nor objects, such as texts or null, are not visited.
    if (value.is_array()) {
        for (const Json& m : value)
            visit(m);
    } else if (value.is_object()) {
        visit(value);
    }
}

// When the action holds an object under key (for example "workflow": {...}), fields are read from
// that object; otherwise they are read from the action itself.
const Json& container_source(const Json& action, std::string_view key) {
    const Json* inner = field(action, key);
    return inner && inner->is_object() ? *inner : action;
}

// Prefers a non-empty array under a, then a list or object under b, and last an object under a.
// Example: {"steps": [], "actions": [x]} yields the "actions" list.
const Json* first_list_of(const Json& obj, std::string_view a, std::string_view b) {
    const Json* v = field(obj, a);
    if (v && v->is_array() && !v->empty()) return v;
    const Json* w = field(obj, b);
    if (w && (w->is_array() || w->is_object())) return w;
    return v && v->is_object() ? v : nullptr;
}

// The step lists of one container or control step, in the order a runner may reach them.
void container_lists(const Json& obj, const std::string& type,
                     const std::function<void(const Json&)>& visit) {
    // For a control step the type is ignored: each key of kControlLists is visited in order, then
    // steps/do/actions inside a "loop" object.
    if (is_control_step(obj)) {
        for (std::string_view key : kControlLists)
            if (const Json* v = field(obj, key)) visit(*v);
        if (const Json* loop = field(obj, "loop"); loop && loop->is_object())
            for (std::string_view key : {"steps", "do", "actions"})
                if (const Json* v = field(*loop, key)) visit(*v);
        return;
    }
    if (type == "batch") {
        if (const Json* v = field(obj, "actions")) visit(*v);
    } else if (type == "workflow" || type == "multi_skill") {
        const Json& src = container_source(obj, "workflow");
        if (const Json* v = first_list_of(src, "steps", "actions")) visit(*v);
    } else if (type == "agent_decision") {
        const Json& src = container_source(obj, "decision");
        // Each branch's then/do/actions lists are visited before the decision-level lists of the
        // same source.
        if (const Json* branches = field(src, "branches"); branches && branches->is_array())
            for (const Json& b : *branches)
                for (std::string_view key : {"then", "do", "actions"})
                    if (const Json* v = field(b, key)) visit(*v);
        for (std::string_view key : kDecisionLists)
            if (const Json* v = field(src, key)) visit(*v);
    }
}

bool is_container(const std::string& type) {
    return type == "batch" || type == "workflow" || type == "multi_skill" || type == "agent_decision";
}

// True when any step reachable through arrays, "action" wrappers and container lists is a runtime
// type whose fields make it actionable. Past kReadWalkLimit nesting, a branch counts as nothing to
// run.
bool executable(const Json& payload, int depth) {
    if (depth > kReadWalkLimit) return false;
    if (payload.is_array()) {
        for (const Json& m : payload)
            if (executable(m, depth + 1)) return true;
        return false;
    }
    if (!payload.is_object()) return false;
    if (is_object_field(payload, "action")) return executable(payload["action"], depth + 1);
    std::string type = detect_action_type(payload);
    if (is_control_step(payload) || is_container(type)) {
        bool found = false;
        container_lists(payload, type, [&](const Json& list) {
            // Because of ||, once a member is found executable the remaining members are not
            // walked.
            each_member(list, [&](const Json& m) { found = found || executable(m, depth + 1); });
        });
        return found;
    }
    return is_runtime_action_type(type) && action_payload_is_actionable(payload);
}

bool any_non_blank(const Json& obj, std::initializer_list<std::string_view> keys) {
    for (std::string_view k : keys)
        if (non_blank(obj, k)) return true;
    return false;
}

// Requires the fields each runtime type needs. message, memory, ui, the UI code synonym, task and
// none never count. A runtime type without a rule below counts as actionable.
bool actionable(const Json& action, int depth) {
    if (depth > kReadWalkLimit || !action.is_object()) return false;
    if (is_object_field(action, "action")) return actionable(action["action"], depth + 1);
    const std::string type = detect_action_type(action);
    // Fields are read from an object named after the type when present:
    // {"type":"file","file":{"path":"a"}} reads "path" from the inner object.
    const Json& own = container_source(action, type);
    if (type.empty() || !is_runtime_action_type(type)) return false;
    if (type == "message" || type == "memory" || type == "ui" || type == UI_CODE_SYNONYM || type == "task" ||
        type == "none")
        return false;
    if (type == "command" || type == "cmd" || type == "shell")
        return any_non_blank(own, {"command", "cmd", "target", "path", "url"});
    if (type == "run") {
        // A run starts a command, Python code, a program or a target; its fields may stand flat or in "run".
        static const std::initializer_list<std::string_view> run_keys = {
            "command", "cmd", "target", "path", "url", "program", "python_code", "code", "python_task"};
        return any_non_blank(own, run_keys) || any_non_blank(action, run_keys);
    }
    if (type == "python") return any_non_blank(own, {"python_code", "code", "python_task"});
    if (type == "file") return any_non_blank(own, {"path", "dest", "op", "operation"});
    if (type == "office")
        return non_blank(own, "app") && any_non_blank(own, {"path", "output_path", "pdf_path", "operation"});
    if (type == "table") return any_non_blank(own, {"path", "output_path", "source_path", "input_path"});
    if (type == "image_search") return non_blank(own, "query");
    // Image generation needs both a prompt and a target path; every other rule here is satisfied
    // by one field group.
    if (type == "image_generate") return non_blank(own, "prompt") && non_blank(own, "path");
    if (type == "download") {
        const Json* urls = field(own, "urls");
        return non_blank(own, "url") || (urls && urls->is_array() && !urls->empty()) ||
               any_non_blank(own, {"path", "folder"});
    }
    if (type == "computer" || type == "mcp") return any_non_blank(own, {"action", "operation"});
    if (type == "gui_agent")
        return any_non_blank(own, {"operation", "action"}) || is_list_field(own, "steps") ||
               is_list_field(own, "actions");
    if (type == "browser_task") {
        const Json* steps = field(own, "steps");
        if (!steps || !steps->is_array()) return false;
        for (const Json& s : *steps)
            if (s.is_object() && any_non_blank(s, {"action", "op", "operation"})) return true;
        return false;
    }
    if (type == "skill") return any_non_blank(own, {"operation", "action", "name"});
    // lib_call reads its fields from the action itself, never from a nested object.
    if (type == "lib_call")
        return any_non_blank(action, {"lib", "library"}) && any_non_blank(action, {"function", "name"});
    if (type == "environment") return non_blank(own, "operation");
    return true;
}

// Control steps add no type but their lists are still walked. An "action" object is walked in
// addition to the step's own lists.
void collect(const Json& payload, int depth, std::set<std::string>& types) {
    if (depth > kReadWalkLimit) return;
    if (payload.is_array()) {
        for (const Json& m : payload)
            collect(m, depth + 1, types);
        return;
    }
    if (!payload.is_object()) return;
    std::string type = is_control_step(payload) ? std::string() : detect_action_type(payload);
    if (!type.empty()) types.insert(type);
    container_lists(payload, type, [&](const Json& list) {
        each_member(list, [&](const Json& m) { collect(m, depth + 1, types); });
    });
    if (const Json* inner = field(payload, "action"); inner && inner->is_object())
        collect(*inner, depth + 1, types);
}

} // namespace

bool payload_has_executable_steps(const Json& payload) {
    return executable(payload, 0);
}

bool action_payload_is_actionable(const Json& payload) {
    return actionable(payload, 0);
}

std::vector<std::string> collect_action_types(const Json& payload) {
    std::set<std::string> types;
    collect(payload, 0, types);
    // The set yields each type once, in sorted order.
    return {types.begin(), types.end()};
}

} // namespace dz::actions
