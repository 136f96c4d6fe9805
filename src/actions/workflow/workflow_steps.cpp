/*
 * Normalizes the loose step shapes of workflow bodies into uniform lists and reads each step for
 * the runner. workflow_step_list turns a body into a list, workflow_step_kind picks the branch a
 * step takes, and replace_decision_step rewrites decision steps. For action steps,
 * build_step_action yields the action, workflow_action_type gives its canonical type through
 * aliases or key guessing, and title_by_type builds its display title from that type. The other
 * functions answer failure tolerance, result aliases and clamped numeric limits; nothing keeps
 * state apart from the static alias table.
 */
#include "actions/workflow/workflow_steps.hpp"

#include "actions/normalize/python_literal.hpp"
#include "actions/workflow/conditions.hpp"
#include "core/text.hpp"

#include <cmath>
#include <functional>
#include <map>
#include <string_view>

namespace dz::actions {

namespace {

// Keys that make an object one step rather than a map of named steps.
constexpr std::string_view kStepKeys[] = {"type", "action", "if", "while", "loop", "steps", "decision"};

// Any one of these keys is enough, so {"type": "command", "cmd": "ls"} stays a single step instead
// of being split into steps named "type" and "cmd".
bool looks_like_one_step(const Json& obj) {
    for (auto key : kStepKeys)
        if (obj.contains(key)) return true;
    return false;
}

// Built once on first use; std::less<> allows lookup without building a key string. Types are
// lower-cased and trimmed before lookup, so " Shell " becomes "command", and unknown types pass
// through unchanged.
const std::map<std::string, std::string, std::less<>>& type_aliases() {
    static const std::map<std::string, std::string, std::less<>> aliases = {
        {"shell", "command"},          {"cmd", "command"},         {"run_app", "run"},
        {"run_program", "run"},        {"call_skill", "lib_call"}, {"use_skill", "lib_call"},
        {"function_call", "lib_call"}, {"reminder", "alarm"},      {"set_alarm", "alarm"}};
    return aliases;
}

// Text of the first of `keys` with a non-empty value, else `fallback`.
std::string pick(const Json& obj, std::initializer_list<const char*> keys, std::string_view fallback = "") {
    if (obj.is_object()) {
        for (const char* key : keys) {
            auto it = obj.find(key);
            if (it == obj.end() || it->is_null()) continue;
            // Non-text values are rendered through text_form, so a numeric "op" still names a
            // title. Whitespace-only values are skipped, but the returned text keeps its own
            // surrounding spaces.
            std::string text = it->is_string() ? it->get<std::string>() : text_form(*it);
            if (!trim(text).empty()) return text;
        }
    }
    return std::string(fallback);
}

// Parameters come from the object nested under the type's own key when there is one, else from the
// action itself: {"type": "file", "file": {"op": "write"}} gives "file:write", while {"type":
// "file"} gives "file:read". Unlisted types come back as they are, and an empty type gives "step".
std::string title_by_type(const std::string& type, const Json& action) {
    const Json* under = json_get(action, type);
    const Json& p = under && under->is_object() ? *under : action;
    auto s60 = [](const std::string& t) { return short_text(t, 60); };
    if (type == "computer") return "computer:" + pick(p, {"action", "operation", "op"}, "computer");
    if (type == "download") return "download:" + s60(pick(p, {"path", "folder", "url"}, "download"));
    if (type == "image_search") return "image_search:" + s60(pick(p, {"query", "keywords"}, "image search"));
    if (type == "image_generate")
        return "image_generate:" + s60(pick(p, {"prompt", "text"}, "generate image"));
    if (type == "browser_task") {
        const Json* plan = json_get(p, "plan");
        if (plan && plan->is_array() && !plan->empty()) {
            const Json& first = plan->front();
            return "browser_task:" + s60(first.is_string() ? first.get<std::string>() : text_form(first));
        }
        const Json* steps = json_get(p, "steps");
        if (steps && steps->is_array() && !steps->empty())
            return "browser_task:" + s60(pick(steps->front(), {"action", "op", "operation"}, "browser"));
        return "browser_task";
    }
    if (type == "office")
        return "office:" + pick(p, {"app"}, "office") + ":" + pick(p, {"operation", "action"}, "edit");
    if (type == "notify") {
        Json channel = first_present(p, {"channel", "channels"});
        return "notify:" + safe_json_text(channel.is_null() ? Json("notify") : channel, 60);
    }
    if (type == "mcp")
        return "mcp:" + pick(p, {"server", "name"}, "mcp") + ":" +
               pick(p, {"operation", "action"}, "list_servers");
    if (type == "table") return "table:" + s60(pick(p, {"path"}, "table"));
    if (type == "file") return "file:" + pick(p, {"op"}, "read");
    if (type == "skill")
        return "skill:" + s60(pick(p, {"operation", "action", "op"}, "skill") + ":" +
                              pick(p, {"name", "skill_name", "lib_name"}));
    if (type == "environment")
        return "environment:" + s60(pick(p, {"operation", "action", "op"}, "status") + ":" +
                                    pick(p, {"package_id", "package", "packages"}));
    if (type == "run")
        return "run:" + s60(pick(p, {"target", "program", "path", "url", "command", "cmd"}, "run"));
    if (type == "command") return "command:" + s60(pick(p, {"command", "cmd"}));
    if (type == "browser") return "browser:" + s60(pick(p, {"task"}));
    if (type == "message") return "message:" + s60(pick(p, {"message"}));
    if (!type.empty()) return type;
    return "step";
}

} // namespace

// Non-object input and keys holding null both count as absent, so a null "channel" falls through
// to "channels".
Json first_present(const Json& obj, std::initializer_list<const char*> keys) {
    if (!obj.is_object()) return Json();
    for (const char* key : keys) {
        auto it = obj.find(key);
        if (it != obj.end() && !it->is_null()) return *it;
    }
    return Json();
}

Json text_step_to_object(const std::string& text) {
    // Only text that starts with "{" after trimming is tried as a literal; a failed parse or a
    // non-object result gives a message carrying the original, untrimmed text.
    std::string t = trim(text);
    if (t.starts_with("{")) {
        auto parsed = parse_python_literal(t);
        if (parsed && parsed->is_object()) return *parsed;
    }
    return Json{{"type", "message"}, {"message", text}};
}

Json workflow_step_list(const Json& value) {
    if (value.is_array()) return value;
    if (value.is_string()) return Json::array({value});
    // An empty object gives an empty list. In a named map, {"fetch": {"type": "download"}, "go":
    // {"id": "x"}} gives steps with ids "fetch" and "x"; non-object values are kept without an id.
    if (!value.is_object() || value.empty()) return Json::array();
    if (looks_like_one_step(value)) return Json::array({value});
    Json steps = Json::array();
    for (const auto& [key, step] : value.items()) {
        if (step.is_object() && !step.contains("id")) {
            Json named = step;
            named["id"] = key;
            steps.push_back(std::move(named));
        } else {
            steps.push_back(step);
        }
    }
    return steps;
}

// The step must hold "decision". For conditional and sequence decisions the decision's own keys
// win over the step's; otherwise the step's carried keys are always copied, since the decision
// sits nested under "decision".
Json replace_decision_step(const Json& step) {
    const Json& decision = step["decision"];
    static constexpr const char* kCarried[] = {
        "id", "store_as", "as", "label", "name", "continue_on_error", "allow_failure", "optional"};
    bool conditional = decision.contains("if") && !decision["if"].is_null();
    bool sequence = decision.contains("steps") && decision["steps"].is_array();
    if (conditional || sequence) {
        Json replaced = decision;
        for (const char* key : kCarried)
            if (step.contains(key) && !replaced.contains(key)) replaced[key] = step[key];
        return replaced;
    }
    Json action = {{"type", "agent_decision"}, {"decision", decision}};
    for (const char* key : kCarried)
        if (step.contains(key)) action[key] = step[key];
    return action;
}

// Checks run in priority order: a non-null "if" beats a loop, and any "while" key, even null,
// makes a loop. A "steps" list is a sequence only without a type or with type "sequence", so
// {"type": "workflow", "steps": [...]} stays an action.
StepKind workflow_step_kind(const Json& step) {
    if (step.contains("if") && !step["if"].is_null()) return StepKind::conditional;
    if ((step.contains("loop") && step["loop"].is_object()) || step.contains("while")) return StepKind::loop;
    if (step.contains("steps") && step["steps"].is_array()) {
        const Json* type = json_get(step, "type");
        if (!type || type->is_null() || (type->is_string() && type->get<std::string>() == "sequence"))
            return StepKind::sequence;
    }
    return StepKind::action;
}

Json build_step_action(const Json& step) {
    auto it = step.find("action");
    if (it == step.end() || it->is_null()) return step;
    if (it->is_object()) return *it;
    if (!it->is_string()) return step;
    const std::string& type = it->get_ref<const std::string&>();
    Json action = {{"type", type}};
    // Parameters merge flat into the action and an object under the type's own key is copied
    // beside them: {"action": "command", "parameters": {"cmd": "ls"}} yields {"type": "command",
    // "cmd": "ls"}.
    if (const Json* params = json_get(step, "parameters"); params && params->is_object())
        for (const auto& [k, v] : params->items())
            action[k] = v;
    if (const Json* own = json_get(step, type); own && own->is_object()) action[type] = *own;
    return action;
}

std::string workflow_action_type(const Json& action) {
    if (!action.is_object()) return action.is_string() ? "message" : "";
    std::string type = to_lower(trim(json_str(action, "type")));
    if (!type.empty()) {
        auto alias = type_aliases().find(type);
        return alias == type_aliases().end() ? type : alias->second;
    }
    // Without a type, keys decide in this order; a "decision" key, even null, marks
    // agent_decision, and "command" needs a non-blank command or cmd.
    if (action.contains("workflow") && !action["workflow"].is_null()) return "workflow";
    if (action.contains("decision")) return "agent_decision";
    if (!pick(action, {"command", "cmd"}).empty()) return "command";
    if (!pick(action, {"python_code", "code", "python_task"}).empty()) return "python";
    if (const Json* msg = json_get(action, "message"); msg && msg->is_string()) return "message";
    return "";
}

bool is_container_action(const Json& action) {
    std::string type = workflow_action_type(action);
    return type == "workflow" || type == "multi_skill" || type == "agent_decision";
}

std::string workflow_step_title(const Json& step) {
    if (step.is_string()) {
        const auto& text = step.get_ref<const std::string&>();
        return trim(text).empty() ? "message" : short_text(text, 80);
    }
    if (!step.is_object()) return "step";
    std::string label = pick(step, {"label", "name"});
    if (!label.empty()) return short_text(label, 80);
    // Conditionals and loops get fixed titles; other steps are titled from the action
    // build_step_action derives.
    switch (workflow_step_kind(step)) {
    case StepKind::conditional:
        return "conditional branch";
    case StepKind::loop:
        return "loop";
    default:
        break;
    }
    Json action = build_step_action(step);
    return title_by_type(workflow_action_type(action), action);
}

bool step_tolerates_failure(const Json& step) {
    if (!step.is_object()) return false;
    for (const char* key : {"continue_on_error", "allow_failure", "optional"})
        if (auto it = step.find(key); it != step.end() && json_truthy(*it)) return true;
    return false;
}

std::string step_alias(const Json& step) {
    // pick skips blank values, so {"id": " ", "as": "out"} gives "out".
    return trim(pick(step, {"id", "store_as", "as"}));
}

// Numbers truncate toward zero, so 12.7 gives 12 and -3 with lo 1 gives 1. Strings must parse as a
// JSON integer: "12" gives 12, "12.5" or "ten" give the fallback. Non-finite numbers and other
// types also give the fallback, unclamped.
int clamp_limit(const Json& value, int fallback, int lo, int hi) {
    double v = 0;
    if (value.is_number()) {
        v = value.get<double>();
    } else if (value.is_string()) {
        auto parsed = parse_json(trim(value.get<std::string>()));
        if (!parsed || !parsed->is_number_integer()) return fallback;
        v = parsed->get<double>();
    } else {
        return fallback;
    }
    if (!std::isfinite(v)) return fallback;
    v = std::trunc(v);
    if (v < lo) return lo;
    if (v > hi) return hi;
    return static_cast<int>(v);
}

} // namespace dz::actions
