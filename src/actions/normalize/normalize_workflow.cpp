// Workflow steps and bodies: planner-style steps become step wrappers with a concrete action, control
// steps keep their conditions, and image steps are wired to the downloads and documents that follow them.
#include "actions/dispatch/dispatcher.hpp"
#include "actions/normalize/action_types.hpp"
#include "actions/normalize/normalize.hpp"
#include "actions/normalize/normalize_detail.hpp"

#include "core/text.hpp"

#include <optional>
#include <set>
#include <vector>

namespace dz::actions {

using namespace detail;

namespace {

// plan_lines stops after this many non-blank lines.
constexpr std::size_t kMaxPlanLines = 18;
// normalize_body normalises at most this many raw steps. Later ones are dropped.
constexpr std::size_t kMaxSteps = 40;

// Keys of a control step whose values are themselves steps. Each is normalised into a step list.
const std::array<std::string_view, 8> kControlLists = {"then",      "else",    "if_true", "if_false",
                                                       "otherwise", "actions", "steps",   "do"};

// Control steps are tested first in normalize_step, so a step with both "if" and "title" is
// treated as control.
bool is_control_step(const Json& step) {
    return has_value(step, "if") || has_value(step, "while") || has_value(step, "loop");
}

bool is_planner_step(const Json& step) {
    return has_value(step, "title") || has_value(step, "goal") || has_value(step, "success_criteria");
}

// A step that only wraps an action: {"id", "label", "action": {...}}, as normalisation writes it.
bool is_step_wrapper(const Json& step) {
    // A non-blank "type" disqualifies the step, so a typed step with an "action" object is not a
    // wrapper.
    return !non_blank(step, "type") && is_object_field(step, "action");
}

// Texts are trimmed. Integers give their digits, so 7 gives "7". Fractions, booleans and objects
// give "".
std::string id_text(const Json& obj) {
    const Json* id = field(obj, "id");
    if (!id) return "";
    if (id->is_string()) return trim(id->get<std::string>());
    if (id->is_number_integer()) return id->dump();
    return "";
}

// A single value is wrapped first. So "then": "say hi" becomes a one-step list holding a message
// step.
Json step_list(const Json& value, std::string_view request, int depth) {
    Json items = value.is_array() ? value : Json::array({value});
    Json out = Json::array();
    for (const Json& item : items)
        out.push_back(normalize_step(item, request, depth));
    return out;
}

// The copy keeps the condition fields as written. Only list keys holding a list, object or text
// are replaced. Numbers, booleans and null under them stay untouched.
Json normalize_control_step(const Json& step, std::string_view request, int depth) {
    Json copy = step;
    for (std::string_view key : kControlLists) {
        const Json* v = field(copy, key);
        if (v && (v->is_array() || v->is_object() || v->is_string()))
            copy[std::string(key)] = step_list(*v, request, depth + 1);
    }
    // A nested loop object's own "steps" list is normalised too, but only when it is a list.
    if (Json* loop = copy.contains("loop") ? &copy["loop"] : nullptr; loop && loop->is_object())
        if (is_list_field(*loop, "steps")) (*loop)["steps"] = step_list((*loop)["steps"], request, depth + 1);
    return copy;
}

// The concrete action of a planner step without one, chosen from the words of its title, goal and criteria.
Json fallback_action(const Json& step, const std::string& label, std::string_view request, int depth) {
    // Words are matched as substrings in this order, so the first hit wins. "table for the report"
    // gives Word, not a table. "downloads" still hits "download". With no hit, the step becomes a
    // message of its label.
    std::string words = lower(loose_text(step, "title") + " " + loose_text(step, "goal") + " " +
                              loose_text(step, "success_criteria") + " " + loose_text(step, "modality"));
    auto typed = [](std::string_view type) {
        Json a = Json::object();
        a["type"] = std::string(type);
        return a;
    };
    if (contains_any(words, {"word", "report", "document"})) {
        Json fields = Json::object();
        fields["app"] = "word";
        return derive_office_action(fields, step, request);
    }
    if (contains_any(words, {"ppt", "powerpoint", "presentation"})) {
        Json fields = Json::object();
        fields["app"] = "powerpoint";
        return derive_office_action(fields, step, request);
    }
    if (contains_any(words, {"excel", "spreadsheet", "table"}))
        return normalize_action(typed("table"), request, step, depth);
    if (contains(words, "download")) {
        Json a = typed("download");
        a["folder"] = "outputs";
        return normalize_action(a, request, step, depth);
    }
    if (contains_any(words, {"image", "search"}))
        return normalize_action(typed("image_search"), request, step, depth);
    return message_action(label);
}

// The label is title, then label, then goal, else "step". The action comes from an "action"
// object, else from an action name with "parameters" forced to an object, else from the step's own
// concrete type, else from the word fallback. The result is always a wrapper.
Json normalize_planner_step(const Json& step, std::string_view request, int depth) {
    std::string label =
        first_non_blank({text_of(step, "title"), text_of(step, "label"), text_of(step, "goal")});
    if (label.empty()) label = "step";
    std::string type = lower(trimmed(step, "type"));
    Json action;
    if (is_object_field(step, "action")) {
        action = normalize_action(step["action"], request, step, depth + 1);
    } else if (non_blank(step, "action")) {
        Json built = step;
        const Json* params = field(step, "parameters");
        built["parameters"] = params && params->is_object() ? *params : Json::object();
        action = normalize_action(built, request, step, depth + 1);
    } else if (!type.empty() && type != "batch" && type != "message" && type != "workflow" &&
               type != "multi_skill" && type != "agent_decision") {
        action = normalize_action(step, request, step, depth + 1);
    } else {
        action = fallback_action(step, label, request, depth + 1);
    }
    Json out = Json::object();
    // id_text gives "" for an absent or non-integer id, so the wrapper then carries an empty id.
    out["id"] = id_text(step);
    out["label"] = label;
    out["action"] = std::move(action);
    return out;
}

// The id and label are copied as given, without the trimming id_text does. The wrapper itself is
// the step context of its action.
Json normalize_wrapper_step(const Json& step, std::string_view request, int depth) {
    Json out = Json::object();
    if (const Json* id = field(step, "id")) out["id"] = *id;
    if (const Json* label = field(step, "label")) out["label"] = *label;
    out["action"] = normalize_action(step["action"], request, step, depth + 1);
    return out;
}

// The body's step list: "steps", else "actions", else the plan when it holds planner objects. A step map
// (name -> step) reads as its steps, each named by its key unless it has an id.
Json raw_steps(const Json& body) {
    for (std::string_view key : {"steps", "actions"}) {
        const Json* v = field(body, key);
        if (v && v->is_array() && !v->empty()) return *v;
        if (v && v->is_object() && !v->empty()) {
            Json list = Json::array();
            for (const auto& [k, s] : v->items()) {
                Json item = s;
                if (item.is_object() && !item.contains("id")) item["id"] = k;
                list.push_back(std::move(item));
            }
            return list;
        }
    }
    const Json* plan = field(body, "plan");
    if (plan && plan->is_array())
        for (const Json& item : *plan)
            if (item.is_object()) return *plan;
    return Json::array();
}

// Objects give title, goal or id, else "step_N". N counts every plan item, skipped ones too, so
// the second item may read "step_2" even when the first was dropped. Other non-null items use
// text_form, and blank lines are skipped.
Json plan_lines(const Json& body) {
    Json lines = Json::array();
    const Json* plan = field(body, "plan");
    if (!plan || !plan->is_array()) return lines;
    std::size_t n = 0;
    for (const Json& item : *plan) {
        ++n;
        std::string line;
        if (item.is_object()) {
            line = first_non_blank({text_of(item, "title"), text_of(item, "goal"), id_text(item)});
            if (line.empty()) line = "step_" + std::to_string(n);
        } else if (!item.is_null()) {
            line = text_form(item);
        }
        if (trim(line).empty()) continue;
        lines.push_back(line);
        if (lines.size() >= kMaxPlanLines) break;
    }
    return lines;
}

// --- wiring of image steps -------------------------------------------------------------------------

struct ImageStep {
    // The name the references point at. It is an existing id or an auto_download one.
    std::string id;
    std::string files_key; // "downloaded" for a search, "files" for a download
    // Position in the steps list, used to reach the step again and change its search body.
    std::size_t index = 0;
    bool is_search = false;
};

// Returns a reference into the step, so changes made through it land in the steps list.
Json& action_of(Json& step) {
    return is_step_wrapper(step) ? step["action"] : step;
}

// Actions may hold their fields under the type key or flat. The flat form returns the action
// itself.
Json& body_of(Json& action, const std::string& type) {
    if (action.contains(type) && action[type].is_object()) return action[type];
    return action;
}

// reference("s1", "files.0") gives "{{workflow.named.s1.data.files.0}}".
std::string reference(const std::string& id, const std::string& path) {
    return "{{workflow.named." + id + ".data." + path + "}}";
}

// The counter persists across calls and taken names are skipped. If "auto_download_1" is already
// used, the next id is "auto_download_2". Each id returned is added to `used`.
std::string next_auto_id(std::set<std::string>& used, int& counter) {
    std::string id;
    do
        id = "auto_download_" + std::to_string(++counter);
    while (used.count(id));
    used.insert(id);
    return id;
}

// Sections or slides that show no picture (the office defaults fill a text-only one); a reference text
// computed at run time is not replaced.
bool lacks_images(const Json& office, std::string_view key) {
    // Absent or null means no pictures. A non-list, such as a reference text, counts as having
    // them. A list, even an empty one, lacks images unless some item has a non-blank "image_path".
    const Json* items = field(office, key);
    if (!items || items->is_null()) return true;
    if (!items->is_array()) return false;
    for (const Json& s : *items)
        if (non_blank(s, "image_path")) return false;
    return true;
}

// Whether a step as written gives its presentation's own slides (a reference text counts). Normalisation
// fills a text-only slide into a presentation without any; only that one makes way for the pictures.
bool gives_own_slides(const Json& step, int depth = 0) {
    // Searches every nested value for a "slides" key that is not null and not an empty list. It
    // runs on the raw step, before normalisation adds its text-only default. Depth is capped by
    // NORMALIZE_ACTION_MAX_DEPTH.
    if (!step.is_object() || depth > NORMALIZE_ACTION_MAX_DEPTH) return false;
    const Json* slides = field(step, "slides");
    if (slides && !slides->is_null() && !(slides->is_array() && slides->empty())) return true;
    for (const auto& [key, value] : step.items())
        if (gives_own_slides(value, depth + 1)) return true;
    return false;
}

// Returns whether the document now shows the image step's files. A Word document whose sections all lack
// a picture gets picture sections; a presentation gets picture slides only when it came without slides.
bool wire_office(Json& office, const ImageStep& image, bool own_slides) {
    // Exactly two items are written, pointing at files 0 and 1 of the image step. With id "s1" and
    // key "downloaded", they are "{{workflow.named.s1.data.downloaded.0}}" and "...downloaded.1".
    // Existing text-only sections or slides are replaced wholesale.
    std::string app = text_of(office, "app"), operation = text_of(office, "operation");
    if (app == "word" && operation == "build_document" && lacks_images(office, "sections")) {
        Json sections = Json::array();
        for (int n = 1; n <= 2; ++n) {
            Json s = Json::object();
            s["heading"] = "Image " + std::to_string(n);
            s["paragraph"] = "Short explanation for image " + std::to_string(n) + ".";
            s["image_path"] = reference(image.id, image.files_key + "." + std::to_string(n - 1));
            sections.push_back(std::move(s));
        }
        office["sections"] = std::move(sections);
    } else if (app == "powerpoint" && operation == "build_presentation" && !own_slides &&
               lacks_images(office, "slides")) {
        Json slides = Json::array();
        for (int n = 1; n <= 2; ++n) {
            Json s = Json::object();
            s["title"] = "Slide " + std::to_string(n);
            s["image_path"] = reference(image.id, image.files_key + "." + std::to_string(n - 1));
            s["bullets"] = Json::array({"Auto-generated from the previous image step."});
            slides.push_back(std::move(s));
        }
        office["slides"] = std::move(slides);
    } else {
        return false;
    }
    return true;
}

// `own_slides[i]`: step i as written gave its presentation's slides.
void wire_image_steps(Json& steps, const std::vector<bool>& own_slides) {
    // Ids of steps and of their actions are collected before any wiring, so auto ids never reuse a
    // name already present.
    std::set<std::string> used;
    for (Json& step : steps) {
        if (!step.is_object()) continue;
        if (auto id = id_text(step); !id.empty()) used.insert(id);
        if (auto id = id_text(action_of(step)); !id.empty()) used.insert(id);
    }
    int counter = 0;
    // The latest image step that has a name. A later office step reuses it, because wiring never
    // clears it.
    std::optional<ImageStep> recent;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        Json& step = steps[i];
        if (!step.is_object()) continue;
        Json& action = action_of(step);
        std::string id = id_text(step);
        if (id.empty()) id = id_text(action);
        std::string type = text_of(action, "type");
        if (type == "image_search") {
            // A search without an id cannot be referenced, so it leaves the earlier image step in
            // place.
            if (!id.empty()) recent = ImageStep{id, "downloaded", i, true};
        } else if (type == "download") {
            Json& body = body_of(action, type);
            bool has_source =
                truthy_field(body, "url") || truthy_field(body, "urls") || truthy_field(body, "entries");
            // Only a search has result URLs to fetch; a download's own data holds files.
            if (!has_source && recent && recent->is_search) {
                // The download takes the first two search results. The search's own download
                // fields are removed, so the files are fetched once, by this download.
                body["urls"] = Json::array({reference(recent->id, "results.0.image_url"),
                                            reference(recent->id, "results.1.image_url")});
                if (!non_blank(body, "folder")) body["folder"] = "outputs";
                Json& search = body_of(action_of(steps[recent->index]), "image_search");
                search.erase("download_top");
                search.erase("download");
                if (id.empty()) {
                    // Without a name the document could only point at the search's list, which is now empty.
                    id = next_auto_id(used, counter);
                    step["id"] = id;
                }
            }
            // The download then becomes the image step. Since it is not a search, a following
            // download without a source is not wired to it.
            if (!id.empty()) recent = ImageStep{id, "files", i, false};
        } else if (type == "office" && recent) {
            // own_slides was filled in step with the steps list, so index i refers to the same raw
            // step.
            const bool own = i < own_slides.size() && own_slides[i];
            if (wire_office(body_of(action, type), *recent, own) && recent->is_search) {
                // The document shows the search's downloaded files, so the search must download some.
                Json& search = body_of(action_of(steps[recent->index]), "image_search");
                // Two files match the two references that wire_office wrote. An existing truthy
                // download_top is kept.
                if (!truthy_field(search, "download_top")) search["download_top"] = 2;
                if (!non_blank(search, "folder") && !non_blank(search, "path")) search["folder"] = "outputs";
            }
        }
    }
}

} // namespace

namespace detail {

// Past the depth limit, the step becomes a guard message. Texts become messages. Other non-objects
// become a message of their JSON text, bounded to 280 by safe_json_text.
Json normalize_step(const Json& step, std::string_view request, int depth) {
    if (depth > NORMALIZE_ACTION_MAX_DEPTH) return guard_message("workflow step depth limit reached", step);
    if (step.is_string()) return message_action(step.get<std::string>());
    if (!step.is_object()) return message_action(safe_json_text(step, 280));

    Json out;
    if (is_control_step(step)) {
        out = normalize_control_step(step, request, depth);
    } else {
        std::string type = detect_action_type(step);
        // Container types are normalised as whole actions with a null step, so they take no
        // defaults from a step context.
        if (type == "workflow" || type == "agent_decision" || type == "multi_skill" || type == "batch") {
            out = normalize_action(step, request, Json(), depth);
        } else if (is_planner_step(step)) {
            out = normalize_planner_step(step, request, depth);
        } else if (is_step_wrapper(step)) {
            out = normalize_wrapper_step(step, request, depth);
        } else {
            out = normalize_action(step, request, step, depth);
        }
        // Wrappers already carry their id and label. Other results get the step's id and label, so
        // workflow references can still name them.
        if (out.is_object() && !is_step_wrapper(out)) {
            if (const Json* id = field(step, "id")) out["id"] = *id;
            if (const Json* label = field(step, "label")) out["label"] = *label;
        }
    }
    // Set after every branch, including control steps, so a tolerated failure survives
    // normalisation.
    if (out.is_object() && step_tolerates_failure(step)) out["continue_on_error"] = true;
    return out;
}

Json normalize_body(const Json& given, std::string_view request, int depth) {
    // Past the limit, the body becomes a one-step workflow holding the guard message, with both
    // limits set to 1.
    if (depth > NORMALIZE_ACTION_MAX_DEPTH) {
        Json body = Json::object();
        body["name"] = "workflow";
        body["plan"] = Json::array({"normalization guard"});
        body["steps"] = Json::array({guard_message("workflow depth limit reached", given)});
        body["max_steps"] = 1;
        body["loop_limit"] = 1;
        return body;
    }
    // A non-object body reads as empty. It yields a workflow named "workflow" with no steps.
    const Json body = given.is_object() ? given : Json::object();
    std::string name = first_non_blank({text_of(body, "name"), text_of(body, "summary")});

    Json raw = raw_steps(body);
    Json steps = Json::array();
    std::vector<bool> own_slides;
    for (std::size_t i = 0; i < raw.size() && i < kMaxSteps; ++i) {
        steps.push_back(normalize_step(raw[i], request, depth + 1));
        // Slides are judged on the raw step, because the normalised one may already hold a default
        // slide.
        own_slides.push_back(gives_own_slides(raw[i]));
    }
    wire_image_steps(steps, own_slides);

    Json out = Json::object();
    out["name"] = name.empty() ? std::string("workflow") : name;
    out["plan"] = plan_lines(body);
    out["steps"] = std::move(steps);
    // Absent or null limits default to 24 steps and 6 loop passes. Given values are copied
    // unchecked.
    out["max_steps"] = has_value(body, "max_steps") ? body["max_steps"] : Json(24);
    out["loop_limit"] = has_value(body, "loop_limit") ? body["loop_limit"] : Json(6);
    return out;
}

} // namespace detail

// Public entry. The walk starts at depth 0.
Json normalize_workflow_step(const Json& step, std::string_view request_text) {
    return normalize_step(step, request_text, 0);
}

Json normalize_workflow_payload(const Json& body, std::string_view request_text) {
    return normalize_body(body, request_text, 0);
}

// The plan is copied into both "plan" and "steps". Through raw_steps, a plan of texts then becomes
// message steps. ["search images", "write report"] gives two message steps and two plan lines. The
// walk starts at depth 1, so compiled plans get one level less of nesting.
Json compile_plan_payload(const Json& plan_payload, std::string_view request_text) {
    if (!plan_payload.is_object()) return message_action("No executable workflow available.");
    std::string name = text_of(plan_payload, "summary");
    const Json* plan = field(plan_payload, "plan");
    Json body = Json::object();
    body["name"] = trim(name).empty() ? std::string("compiled_plan") : name;
    body["plan"] = plan ? *plan : Json();
    body["steps"] = plan ? *plan : Json();
    Json out = Json::object();
    out["type"] = "workflow";
    out["workflow"] = normalize_body(body, request_text, 1);
    return out;
}

} // namespace dz::actions
