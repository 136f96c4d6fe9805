// Canonical types with defaults: unwrapping an action's own fields and filling what the handlers need
// (output paths, image counts, document sections).
#include "actions/normalize/normalize.hpp"
#include "actions/normalize/normalize_detail.hpp"

#include "core/regex.hpp"
#include "core/text.hpp"

#include <algorithm>

namespace dz::actions {

using namespace detail;

namespace {

// unwrap_action_payload follows at most eight nested objects under the action's own name.
constexpr int kMaxUnwrapLevels = 8;
// Images past these counts are left out of the generated sections and slides.
constexpr std::size_t kMaxDocumentImages = 8;
constexpr std::size_t kMaxSlideImages = 6;

// Every other meta key is stripped, including "type" and "id", so the unwrapped body holds
// parameters only.
bool is_wrapper_key(const std::string& key, std::string_view type) {
    // Flat browser tasks and documents keep the fields that are their own parameters.
    if (type == "browser_task" && (key == "plan" || key == "steps")) return false;
    if (type == "office" && key == "title") return false;
    const auto& keys = action_wrapper_meta_keys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

Json without_wrapper_keys(const Json& obj, std::string_view type) {
    Json out = Json::object();
    for (const auto& [k, v] : obj.items())
        if (!is_wrapper_key(k, type)) out[k] = v;
    return out;
}

// The shape every defaulted action takes, e.g. {"type":"download","download":{...}}.
Json with_type(std::string_view type, Json body) {
    Json out = Json::object();
    out["type"] = std::string(type);
    out[std::string(type)] = std::move(body);
    return out;
}

// Goal, then title, then the request: the first non-blank of them wins. The fallback is used only
// when all three are blank.
std::string step_text_default(const Json& step, std::string_view request, std::string_view fallback) {
    std::string chosen =
        first_non_blank({loose_text(step, "goal"), loose_text(step, "title"), std::string(request)});
    return chosen.empty() ? std::string(fallback) : chosen;
}

bool has_path(const Json& body) {
    return non_blank(body, "path") || non_blank(body, "output_path");
}

// A write whose content is one placeholder-like word ("CONTENT_HERE", "TODO") carries no real content.
bool placeholder_content(const Json& body) {
    static const Regex identifier("^[A-Za-z_][A-Za-z0-9_]{2,80}$");
    const Json* content = field(body, "content");
    if (!content || !content->is_string()) return false;
    std::string word = trim(content->get<std::string>());
    if (!identifier.matches(word)) return false;
    bool has_underscore = word.find('_') != std::string::npos;
    bool has_letter =
        std::any_of(word.begin(), word.end(), [](char c) { return std::isalpha((unsigned char)c); });
    bool all_caps = has_letter && std::none_of(word.begin(), word.end(),
                                               [](char c) { return std::islower((unsigned char)c); });
    return has_underscore || all_caps;
}

// The limit defaults to 6. download_top comes from a numeric count clamped to 1..6, else 2.
// Example: count 10 gives 6, and count 0.5 truncates to 0 and then clamps to 1. A truthy
// download_top with no folder or path saves to "outputs".
Json image_search_defaults(Json body, std::string_view request, const Json& step) {
    if (!non_blank(body, "query")) body["query"] = step_text_default(step, request, "image search");
    if (!has_value(body, "limit")) body["limit"] = 6;
    if (truthy_field(body, "download") && !has_value(body, "download_top")) {
        long top = 2;
        if (const Json* count = field(body, "count"); count && count->is_number() && !count->is_boolean())
            top = std::clamp(static_cast<long>(count->get<double>()), 1L, 6L);
        body["download_top"] = top;
    }
    if (truthy_field(body, "download_top") && !non_blank(body, "folder") && !non_blank(body, "path"))
        body["folder"] = "outputs";
    return body;
}

Json file_defaults(Json body, std::string_view request, const Json& step) {
    // With no op, wording about saving or verifying in the step or request turns the file action
    // into an existence check.
    if (!has_value(body, "op") && !has_value(body, "action")) {
        std::string pool = lower(loose_text(step, "title") + " " + loose_text(step, "goal") + " " +
                                 loose_text(step, "success_criteria") + " " + request_words(request));
        if (has_term(pool, {"save", "saved", "verify", "確認", "存檔"})) body["op"] = "exists";
    }
    // A write with placeholder content would put that word into the file, so it becomes an
    // existence check and the content is dropped.
    if (lower(trimmed(body, "op")) == "write" && placeholder_content(body)) {
        body["op"] = "exists";
        body.erase("content");
    }
    // "target" counts as a path here, so no output path is resolved beside it.
    if (!non_blank(body, "path") && !non_blank(body, "target"))
        body["path"] = resolve_output_path_for_action("file", body, request, "generated_note.txt");
    return body;
}

// A plan object's values become the steps, in the object's iteration order, and only when no steps
// are given. The plan itself stays in the body.
Json browser_task_defaults(Json body) {
    const Json* plan = field(body, "plan");
    if (plan && plan->is_object() && !has_value(body, "steps")) {
        Json steps = Json::array();
        for (const auto& [k, v] : plan->items())
            steps.push_back(v);
        body["steps"] = std::move(steps);
    }
    return body;
}

// This reads the whole action, not an unwrapped body. Only lib, function, args and kwargs survive,
// and a call missing its lib or function becomes a guard message.
Json lib_call_defaults(const Json& action) {
    std::string lib =
        first_non_blank({text_of(action, "lib"), text_of(action, "library"), text_of(action, "module")});
    std::string function = first_non_blank({text_of(action, "function"), text_of(action, "name")});
    if (lib.empty() || function.empty()) return guard_message("incomplete skill call skipped", action);
    Json out = Json::object();
    out["type"] = "lib_call";
    out["lib"] = lib;
    out["function"] = function;
    out["args"] = is_list_field(action, "args") ? action["args"] : Json::array();
    out["kwargs"] = is_object_field(action, "kwargs") ? action["kwargs"] : Json::object();
    return out;
}

// Null stands for a missing caption: out of range, not a string, or blank.
Json nth_text(const Json& list, std::size_t i) {
    if (!list.is_array() || i >= list.size() || !list[i].is_string()) return Json();
    return trim(list[i].get<std::string>()).empty() ? Json() : list[i];
}

// The first key counts only as a non-empty list; the second counts even when empty.
Json first_list(const Json& obj, std::string_view a, std::string_view b) {
    if (const Json* v = field(obj, a); v && v->is_array() && !v->empty()) return *v;
    if (const Json* v = field(obj, b); v && v->is_array()) return *v;
    return Json::array();
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void word_defaults(Json& fields, const Json& step, std::string_view request) {
    fields["path"] = resolve_output_path_for_action("office_word", fields, request, "generated_report.docx");
    if (!non_blank(fields, "title")) {
        std::string title = loose_text(step, "title");
        fields["title"] = trim(title).empty() ? std::string("Generated Report") : title;
    }
    // Only an absent list is filled: a workflow reference text stands for sections computed at run time.
    if (text_of(fields, "operation") != "build_document" || has_value(fields, "sections")) return;
    Json images = first_list(fields, "images", "image_paths");
    Json captions = first_list(fields, "captions", "explanations");
    Json sections = Json::array();
    for (std::size_t i = 0; i < images.size() && i < kMaxDocumentImages; ++i) {
        std::string n = std::to_string(i + 1);
        Json caption = nth_text(captions, i);
        Json section = Json::object();
        section["heading"] = "Item " + n;
        section["paragraph"] = caption.is_null() ? Json("Auto-generated note for item " + n + ".") : caption;
        section["image_path"] = images[i];
        sections.push_back(std::move(section));
    }
    if (sections.empty()) {
        std::string heading = loose_text(step, "title");
        std::string paragraph = first_non_blank({loose_text(step, "goal"), std::string(request)});
        Json section = Json::object();
        section["heading"] = trim(heading).empty() ? std::string("Summary") : heading;
        section["paragraph"] = paragraph.empty() ? std::string("Generated by DozuDE") : paragraph;
        sections.push_back(std::move(section));
    }
    fields["sections"] = std::move(sections);
}

// Every slide shares one bullet list holding the step goal or the request, or none when both are
// blank. Without images, one titled slide is made.
void powerpoint_defaults(Json& fields, const Json& step, std::string_view request) {
    fields["path"] =
        resolve_output_path_for_action("office_powerpoint", fields, request, "generated_presentation.pptx");
    if (text_of(fields, "operation") != "build_presentation" || has_value(fields, "slides")) return;
    std::string bullet = first_non_blank({loose_text(step, "goal"), std::string(request)});
    Json bullets = Json::array();
    if (!bullet.empty()) bullets.push_back(bullet);
    Json images = first_list(fields, "images", "image_paths");
    Json slides = Json::array();
    for (std::size_t i = 0; i < images.size() && i < kMaxSlideImages; ++i) {
        Json slide = Json::object();
        slide["title"] = "Slide " + std::to_string(i + 1);
        slide["image_path"] = images[i];
        slide["bullets"] = bullets;
        slides.push_back(std::move(slide));
    }
    if (slides.empty()) {
        std::string title = loose_text(step, "title");
        Json slide = Json::object();
        slide["title"] = trim(title).empty() ? std::string("Overview") : title;
        slide["bullets"] = bullets;
        slides.push_back(std::move(slide));
    }
    fields["slides"] = std::move(slides);
}

} // namespace

// Nested objects under the action's own name are walked, and the deepest is kept. Example:
// {"file":{"file":{"path":"p"}}} gives {"path":"p"}. Only when eight levels are exhausted are the
// parent's parameters merged under the last level's fields. With no such object, the action minus
// wrapper keys is the body, and a non-string "action" is dropped.
Json unwrap_action_payload(const Json& action, std::string_view type) {
    if (!action.is_object()) return Json::object();
    const std::string key(type);
    Json out;
    const Json* inner = field(action, key);
    if (inner && inner->is_object()) {
        const Json* parent = &action;
        const Json* current = inner;
        int level = 1;
        while (level < kMaxUnwrapLevels) {
            const Json* next = field(*current, key);
            if (!next || !next->is_object()) break;
            parent = current;
            current = next;
            ++level;
        }
        const Json* deeper = field(*current, key);
        if (deeper && deeper->is_object()) {
            out = without_wrapper_keys(*parent, type);
            for (const auto& [k, v] : current->items())
                out[k] = v;
        } else {
            out = *current;
        }
    } else {
        out = without_wrapper_keys(action, type);
    }
    if (is_object_field(out, key)) out.erase(key);
    if (const Json* a = field(out, "action"); a && !a->is_string()) out.erase("action");
    return out;
}

// An explicit app wins. Otherwise the words of the step, request and template, or a .pptx, .xlsx,
// .xls or .csv ending on the requested or own path, choose the app, and word is the default.
// Example: a request naming "deck.pptx" gives powerpoint with build_presentation.
Json derive_office_action(const Json& given, const Json& step, std::string_view request) {
    Json fields = given.is_object() ? given : Json::object();
    std::string pool = lower(loose_text(step, "title") + " " + loose_text(step, "goal") + " " +
                             loose_text(step, "success_criteria") + " " + request_words(request) + " " +
                             text_of(fields, "template"));
    std::string hint = lower(extract_requested_output_path(request));

    // The action's own path counts beside the request's: a Word document must not be written under a
    // .pptx or .xlsx name.
    const std::string own = lower(first_non_blank({text_of(fields, "path"), text_of(fields, "output_path")}));
    auto named = [&](std::initializer_list<std::string_view> exts) {
        for (std::string_view ext : exts)
            if (ends_with(hint, ext) || ends_with(own, ext)) return true;
        return false;
    };
    std::string app = lower(trimmed(fields, "app"));
    if (app.empty()) {
        if (has_term(pool, {"ppt", "pptx", "powerpoint", "presentation"}) || named({".pptx"}))
            app = "powerpoint";
        else if (has_term(pool, {"excel", "spreadsheet"}) || named({".xlsx", ".xls", ".csv"}))
            app = "excel";
        else
            app = "word";
    }
    fields["app"] = app;

    std::string operation =
        lower(trim(first_non_blank({text_of(fields, "operation"), text_of(fields, "action")})));
    if (operation.empty()) {
        if (app == "powerpoint")
            operation = "build_presentation";
        else if (app == "excel")
            operation = has_value(fields, "chart_type") ? "add_chart" : "write_sheet";
        else if (app == "word")
            operation = "build_document";
    }
    // An app other than these three keeps any given operation but gets no default operation and no
    // resolved path.
    if (!operation.empty()) fields["operation"] = operation;

    if (app == "word")
        word_defaults(fields, step, request);
    else if (app == "powerpoint")
        powerpoint_defaults(fields, step, request);
    else if (app == "excel")
        fields["path"] =
            resolve_output_path_for_action("office_excel", fields, request, "generated_workbook.xlsx");
    return with_type("office", std::move(fields));
}

namespace detail {

// Null means the type has no defaults, and normalize_action then returns the action with its
// canonical type. Every branch but lib_call builds on the unwrapped body. Images default to 1024
// by 1024 and downloads to the "outputs" folder.
Json apply_type_defaults(const std::string& type, const Json& action, std::string_view request,
                         const Json& step) {
    if (type == "lib_call") return lib_call_defaults(action);
    if (type == "download") {
        Json body = unwrap_action_payload(action, type);
        if (!non_blank(body, "folder")) body["folder"] = "outputs";
        return with_type(type, std::move(body));
    }
    if (type == "image_search")
        return with_type(type, image_search_defaults(unwrap_action_payload(action, type), request, step));
    if (type == "image_generate") {
        Json body = unwrap_action_payload(action, type);
        if (!non_blank(body, "prompt"))
            body["prompt"] = step_text_default(step, request, "Generate an image");
        if (!has_path(body))
            body["path"] =
                resolve_output_path_for_action("image_generate", body, request, "generated_image.png");
        if (!has_value(body, "width")) body["width"] = 1024;
        if (!has_value(body, "height")) body["height"] = 1024;
        return with_type(type, std::move(body));
    }
    if (type == "office") return derive_office_action(unwrap_action_payload(action, type), step, request);
    if (type == "table") {
        Json body = unwrap_action_payload(action, type);
        if (!has_path(body))
            body["path"] = resolve_output_path_for_action("table", body, request, "generated_table.xlsx");
        return with_type(type, std::move(body));
    }
    if (type == "file")
        return with_type(type, file_defaults(unwrap_action_payload(action, type), request, step));
    if (type == "browser_task")
        return with_type(type, browser_task_defaults(unwrap_action_payload(action, type)));
    return Json();
}

} // namespace detail

} // namespace dz::actions
