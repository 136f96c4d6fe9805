// Normalisation of one payload: the top level and the rules for one action.
#include "actions/normalize/normalize.hpp"

#include "actions/dispatch/dispatcher.hpp"
#include "actions/normalize/action_types.hpp"
#include "actions/normalize/normalize_detail.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <exception>

namespace dz::actions {

using namespace detail;

namespace {

// Keys of the given payload that travel onto its normalised form.
const std::array<std::string_view, 6> kCarriedKeys = {
    "agent_task_id", "agent_plan", "agent_plan_text", "agent_created_skills", "__task_completed_round__",
    "source"};

// Object-valued keys that name the type of an action without one, in order.
const std::array<std::string_view, 19> kInferKeys = {
    "run",      "file",         "workspace_memory", "computer",      "gui_agent",
    "download", "image_search", "image_generate",   "browser_task",  "table",
    "office",   "esp",          "environment",      "skill",         "alarm",
    "schedule", "calendar",     "long_memory",      "context_memory"};

// Checked in normalize_top before the payload is copied or normalised, so a payload nested past
// 512 levels becomes a guard message at once. It counts raw JSON nesting, while
// NORMALIZE_ACTION_MAX_DEPTH counts only action levels.
constexpr std::size_t kMaxInputDepth = 512;

bool has_type(const Json& obj) {
    return non_blank(obj, "type");
}

// An action with any of these fields is its own step context in normalize_action. Otherwise the
// caller's step is handed on to the wrapped and named actions it rebuilds.
bool has_step_context(const Json& obj) {
    return has_value(obj, "title") || has_value(obj, "goal") || has_value(obj, "success_criteria");
}

// Tests run in a fixed order and the first match wins. Example: {"command":"ls","file":{}} gives
// "command", not "file". "code" means python only without a "ui_code" field. The kInferKeys loop
// returns the first object-valued key in array order. An empty result makes normalize_action
// return the action untyped and unchanged.
std::string infer_type(const Json& obj) {
    if (truthy_field(obj, "lib") && (truthy_field(obj, "function") || truthy_field(obj, "name")))
        return "lib_call";
    if (truthy_field(obj, "command") || truthy_field(obj, "cmd")) return "command";
    if (truthy_field(obj, "python_code") || truthy_field(obj, "python_task") ||
        (truthy_field(obj, "code") && !has_value(obj, "ui_code")))
        return "python";
    if (truthy_field(obj, "message")) return "message";
    for (std::string_view key : kInferKeys)
        if (is_object_field(obj, key)) return std::string(key);
    return "";
}

// The workflow body of a "workflow" action: its object, a bare list as the steps, else the action itself.
Json workflow_body_of(const Json& action) {
    // Example: {"type":"workflow","workflow":[a,b]} becomes the action with "steps":[a,b] and no
    // "workflow" key. An existing steps list is kept, and the list under "workflow" is then
    // dropped.
    const Json* w = field(action, "workflow");
    if (w && w->is_object()) return *w;
    Json body = action;
    if (w && w->is_array()) {
        if (!is_list_field(body, "steps")) body["steps"] = *w;
        body.erase("workflow");
    }
    return body;
}

// A "message" holding an object or list does not count, so only_messages rejects it.
bool is_message_action(const Json& v) {
    const Json* m = field(v, "message");
    return text_of(v, "type") == "message" && m && m->is_string();
}

// A non-empty list or batch of message actions and nothing else.
bool only_messages(const Json& result) {
    const Json* members = &result;
    if (result.is_object()) {
        if (text_of(result, "type") != "batch" || !is_list_field(result, "actions")) return false;
        members = &result["actions"];
    }
    if (!members->is_array() || members->empty()) return false;
    return std::all_of(members->begin(), members->end(), is_message_action);
}

// `source_text` is the prose the payload was read from, when it was given as text around a JSON span.
Json normalize_top(const Json& payload, const Json& plan, std::string_view request,
                   const std::string* source_text = nullptr) {
    // parse_json_response removes code fences and falls back to a bracketed span in prose. It
    // yields null when nothing parses.
    if (payload.is_string()) {
        const std::string& text = payload.get_ref<const std::string&>();
        Json parsed = parse_json_response(Json(text), Json());
        // Only a document is read from the text; a bare number or word stays the user's text.
        if (!parsed.is_object() && !parsed.is_array()) return message_action(trim(text));
        // Prose around a bracketed span keeps its words when the span turns out not to be an action.
        bool prose = !parse_json(extract_json_fragment(text)).has_value();
        // The parsed value is an object or an array here, so this call never re-enters the string
        // branch.
        return normalize_top(parsed, plan, request, prose ? &text : nullptr);
    }
    // Far deeper than any action nesting: refuse before copying or writing it out.
    if (json_depth(payload, kMaxInputDepth) > kMaxInputDepth)
        return guard_message("normalization depth limit reached", payload);
    // List members are each normalised at depth 0 on their own. A failing member does not stop the
    // others.
    Json result;
    if (payload.is_array()) {
        result = Json::array();
        for (const Json& m : payload)
            result.push_back(normalize_action(m, request, Json(), 0));
    } else {
        result = normalize_action(payload, request, Json(), 0);
    }
    // Carried keys are copied only between two objects, and only when normalisation did not
    // already set the key. The result's own value wins.
    if (payload.is_object() && result.is_object()) {
        for (std::string_view key : kCarriedKeys) {
            const Json* v = field(payload, key);
            if (v && !field(result, key)) result[std::string(key)] = *v;
        }
    }
    // Anything executable is returned before the plan is looked at. Otherwise a given plan
    // replaces the result entirely, even a message.
    if (payload_has_executable_steps(result)) return result;
    if (!plan.is_null()) return compile_plan_payload(plan, request);
    // The second test also admits a message action whose string fails truthy_field, for example an
    // empty one.
    const Json* message_field = field(result, "message");
    bool message_action_text =
        text_of(result, "type") == "message" && message_field && message_field->is_string();
    if (result.is_object() && (truthy_field(result, "message") || message_action_text)) {
        const Json& message = result["message"];
        // A non-string message is compacted to JSON text so it can be searched for an embedded
        // payload.
        std::string text = message.is_string() ? message.get<std::string>() : compact_json(message);
        // A message that is wholly a JSON object or list is normalised one level down. It replaces
        // the message only if it yields executable steps; otherwise the trimmed message text is
        // the answer.
        Json embedded = parse_embedded_json_payload(text);
        if (!embedded.is_null()) {
            Json inner;
            if (embedded.is_array()) {
                inner = Json::array();
                for (const Json& m : embedded)
                    inner.push_back(normalize_action(m, request, Json(), 1));
            } else {
                inner = normalize_action(embedded, request, Json(), 1);
            }
            if (payload_has_executable_steps(inner)) return inner;
        }
        return message_action(trim(text));
    }
    // When the document was cut from prose, the user sees that prose rather than the JSON of a
    // non-executable result.
    if (source_text) return message_action(trim(*source_text));
    // Plain messages are shown as they are, not as the JSON text of the list holding them.
    if (only_messages(result)) return result;
    // The last resort: the result becomes message text, capped by safe_json_text at 600.
    return message_action(safe_json_text(result, 600));
}

// Only std::exception is caught. The guard message then carries an empty reason and a null
// payload.
template <class F> Json guarded(F&& body) {
    try {
        return body();
    } catch (const std::exception&) {
        // The rules are total; this only keeps a fault in them from escaping as an error.
        return guard_message("", Json());
    }
}

} // namespace

// Built once on first call. is_wrapper_key searches it linearly to strip step and plan fields when
// an action's own fields are unwrapped.
const std::vector<std::string>& action_wrapper_meta_keys() {
    static const std::vector<std::string> keys = {"id",
                                                  "goal",
                                                  "plan",
                                                  "type",
                                                  "items",
                                                  "label",
                                                  "steps",
                                                  "title",
                                                  "source",
                                                  "actions",
                                                  "decision",
                                                  "modality",
                                                  "optional",
                                                  "workflow",
                                                  "agent_plan",
                                                  "parameters",
                                                  "skill_name",
                                                  "description",
                                                  "needs_skill",
                                                  "agent_task_id",
                                                  "allow_failure",
                                                  "skill_purpose",
                                                  "agent_plan_text",
                                                  "success_criteria",
                                                  "continue_on_error",
                                                  "agent_created_skills",
                                                  "reuse_existing_skill",
                                                  "__task_completed_round__"};
    return keys;
}

// The plan is null here, so the compile_plan_payload branch in normalize_top never runs.
Json normalize_agent_output(const Json& payload, std::string_view request_text) {
    return guarded([&] { return normalize_top(payload, Json(), request_text); });
}

Json normalize_agent_output_with_plan(const Json& payload, const Json& plan_payload,
                                      std::string_view request_text) {
    return guarded([&] { return normalize_top(payload, plan_payload, request_text); });
}

// This normalises a single action at depth 0 with the given step as context. It skips
// normalize_top's depth check, carried keys and message fallbacks.
Json normalize_runtime_action(const Json& action, std::string_view request_text, const Json& step) {
    return guarded([&] { return normalize_action(action, request_text, step, 0); });
}

// Only text that starts and ends with matching brackets is tried. So "see {x}" gives null,
// although parse_json_response alone would pull the span out of it. Scalars and failed parses also
// give null.
Json parse_embedded_json_payload(std::string_view text) {
    std::string t = trim(text);
    if (cp_len(t) < 2) return Json();
    bool object_like = t.front() == '{' && t.back() == '}';
    bool list_like = t.front() == '[' && t.back() == ']';
    if (!object_like && !list_like) return Json();
    Json parsed = parse_json_response(Json(t), Json());
    return parsed.is_object() || parsed.is_array() ? parsed : Json();
}

namespace detail {

// Depth starts at 0 and each nesting adds 1, so depth 13 is the first level refused. Strings
// become message actions as they are, and other scalars become capped JSON text.
Json normalize_action(const Json& action, std::string_view request, const Json& step, int depth) {
    if (depth > NORMALIZE_ACTION_MAX_DEPTH) return guard_message("normalization depth limit reached", action);
    if (action.is_string()) return message_action(action.get<std::string>());
    if (!action.is_object()) return message_action(safe_json_text(action, 400));

    Json copy = action;
    // A type that is not a text names nothing; dropping it lets the fields decide.
    if (copy.contains("type") && !has_type(copy)) copy.erase("type");
    if (is_object_field(copy, "decision") && !has_type(copy)) {
        Json decision = copy["decision"];
        copy = Json::object();
        copy["type"] = "agent_decision";
        copy["decision"] = std::move(decision);
    }

    const std::string detected = detect_action_type(copy);
    if (detected == "workflow") {
        // The workflow output holds nothing but its type and the body normalised one level deeper.
        Json out = Json::object();
        out["type"] = "workflow";
        out["workflow"] = normalize_body(workflow_body_of(copy), request, depth + 1);
        return out;
    }
    if (detected == "agent_decision") return copy;
    // A bare list of actions under "controls" or "items" is a batch too: action extraction accepts both.
    const bool bare_list =
        detected.empty() && (is_list_field(copy, "controls") || is_list_field(copy, "items"));
    if (detected == "batch" || bare_list) {
        auto list_at = [&copy](std::string_view key, bool allow_empty) -> const Json* {
            const Json* v = field(copy, key);
            return v && v->is_array() && (allow_empty || !v->empty()) ? v : nullptr;
        };
        // A declared batch uses "actions" only when it is a non-empty list, else "items" even when
        // empty. Example: {"type":"batch","actions":[],"items":[x]} gives a batch of x. Missing
        // lists give an empty batch.
        const Json* members = nullptr;
        if (bare_list) {
            members = list_at("controls", true);
            if (!members) members = list_at("items", true);
        } else {
            members = list_at("actions", false);
            if (!members) members = list_at("items", true);
        }
        Json list = Json::array();
        if (members)
            for (const Json& m : *members)
                list.push_back(normalize_action(m, request, Json(), depth + 1));
        Json out = Json::object();
        out["type"] = "batch";
        out["actions"] = std::move(list);
        return out;
    }

    const Json& context = has_step_context(copy) ? copy : step;
    // The wrapper's id and title fill the inner action's id and label only where the inner action
    // lacks them.
    if (!has_type(copy) && is_object_field(copy, "action")) {
        Json inner = copy["action"];
        if (!inner.contains("id") && has_value(copy, "id")) inner["id"] = copy["id"];
        if (!inner.contains("label") && has_value(copy, "title")) inner["label"] = copy["title"];
        return normalize_action(inner, request, context, depth + 1);
    }
    // Example: {"action":"Download","parameters":{"url":"u"}} is rebuilt as
    // {"type":"download","url":"u"} and normalised again. The name is lowercased but not checked
    // against known types.
    if (!has_type(copy) && non_blank(copy, "action")) {
        std::string name = lower(trimmed(copy, "action"));
        Json built = Json::object();
        built["type"] = name;
        if (const Json* params = field(copy, "parameters"); params && params->is_object())
            for (const auto& [k, v] : params->items())
                built[k] = v;
        // The runner also hands over the object stored under the action's own name; keep it.
        if (is_object_field(copy, name) && !built.contains(name)) built[name] = copy[name];
        return normalize_action(built, request, context, depth + 1);
    }
    if (!has_type(copy)) {
        std::string inferred = infer_type(copy);
        // Neither typed nor inferable: the copy is returned without a type.
        if (inferred.empty()) return copy;
        copy["type"] = inferred;
    }

    // rewrite_loose_name goes first and apply_type_defaults second, and each answers null when it
    // does not apply. The canonical name is written back only for a runtime type, so an unknown
    // type keeps its given text.
    const std::string type = canonical_action_type(copy["type"].get<std::string>());
    Json rewritten = rewrite_loose_name(type, copy, request, step, depth);
    if (!rewritten.is_null()) return rewritten;
    Json defaulted = apply_type_defaults(type, copy, request, step);
    if (!defaulted.is_null()) return defaulted;
    if (is_runtime_action_type(type)) copy["type"] = type;
    return copy;
}

} // namespace detail

} // namespace dz::actions
