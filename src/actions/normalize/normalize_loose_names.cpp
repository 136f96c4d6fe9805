// Loose type names that models invent ("install", "generate_image", "create_word_report", a message holding
// an action, skill calls without a library) rewritten into canonical actions.
#include "actions/normalize/normalize.hpp"
#include "actions/normalize/normalize_detail.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <string_view>

namespace dz::actions::detail {

namespace {

// Upper bound on the list built by packages_with_first, including the front entry.
constexpr std::size_t kMaxPackages = 8;
// Picture sections built from images stop at this many. Extra images are dropped, and a given
// "sections" list is never cut.
constexpr std::size_t kMaxReportImages = 8;

// Exact, case-sensitive comparison, so "Install" does not match "install".
bool one_of(std::string_view value, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), value) != names.end();
}

Json environment_action(Json body) {
    Json out = Json::object();
    out["type"] = "environment";
    out["environment"] = std::move(body);
    return out;
}

Json install_packages(Json packages) {
    Json body = Json::object();
    body["operation"] = "install_package";
    body["packages"] = std::move(packages);
    return environment_action(std::move(body));
}

// The list under "packages" with `first` put in front when it is not already in it, cut to 8.
Json packages_with_first(const Json& action, const std::string& first) {
    Json packages = Json::array();
    const Json* given = field(action, "packages");
    bool listed = false;
    if (given && given->is_array())
        listed = !first.empty() && std::find(given->begin(), given->end(), Json(first)) != given->end();
    if (!first.empty() && !listed) packages.push_back(first);
    if (given && given->is_array())
        for (const Json& p : *given)
            if (packages.size() < kMaxPackages) packages.push_back(p);
    return packages;
}

// The body of a loose action: the object under the canonical name, else the action's own fields.
Json loose_body(const Json& action, std::string_view canonical) {
    // A nested object under the canonical name is taken whole. Otherwise every field of the action
    // except "type" becomes the body, so stray keys such as "name" stay in it.
    if (const Json* inner = field(action, canonical); inner && inner->is_object()) return *inner;
    Json body = action;
    body.erase("type");
    return body;
}

// Goal, then title, then the request text. The fallback is used only when all three are blank.
std::string step_default(const Json& step, std::string_view request, std::string_view fallback) {
    std::string chosen =
        first_non_blank({loose_text(step, "goal"), loose_text(step, "title"), std::string(request)});
    return chosen.empty() ? std::string(fallback) : chosen;
}

Json alarm_action(const Json& action, std::string_view request, const Json& step) {
    Json body = loose_body(action, "alarm");
    // A blank or absent message is replaced. A non-text message also counts as blank here.
    if (!non_blank(body, "message")) body["message"] = step_default(step, request, "時間到了");
    Json out = Json::object();
    out["type"] = "alarm";
    out["alarm"] = std::move(body);
    return out;
}

Json image_generate_action(const Json& action, std::string_view request, const Json& step) {
    Json body = loose_body(action, "image_generate");
    if (!non_blank(body, "prompt")) body["prompt"] = step_default(step, request, "Generate an image");
    // The path is always set from resolve_output_path_for_action, which receives the body as built
    // so far.
    body["path"] = resolve_output_path_for_action("image_generate", body, request, "generated_image.png");
    // Only absent or null sizes are filled. A given 0 or text stays as given.
    if (!has_value(body, "width")) body["width"] = 1024;
    if (!has_value(body, "height")) body["height"] = 1024;
    Json out = Json::object();
    out["type"] = "image_generate";
    out["image_generate"] = std::move(body);
    return out;
}

// The text comes from the first usable source: a truthy "message" (non-texts as compact JSON),
// then a non-blank "text", then the step goal. An empty text message with none of these stays
// empty, and nothing at all gives "ok".
Json message_rewrite(const Json& action, std::string_view request, const Json& step, int depth) {
    std::string text;
    const Json* given = field(action, "message");
    if (given && json_truthy(*given))
        text = given->is_string() ? given->get<std::string>() : compact_json(*given);
    else if (non_blank(action, "text"))
        text = text_of(action, "text");
    else if (!trim(loose_text(step, "goal")).empty())
        text = loose_text(step, "goal");
    else if (given && given->is_string())
        return message_action(given->get<std::string>()); // an empty message stays empty
    else
        return message_action("ok");
    // Text that holds JSON is normalised as actions one level deeper. An array becomes a batch of
    // its members. The result replaces the message only when payload_has_executable_steps accepts
    // it. Otherwise the plain text is kept.
    Json embedded = parse_embedded_json_payload(text);
    if (!embedded.is_null()) {
        Json inner;
        if (embedded.is_array()) {
            Json members = Json::array();
            for (const Json& m : embedded)
                members.push_back(normalize_action(m, request, Json(), depth + 1));
            inner = Json::object();
            inner["type"] = "batch";
            inner["actions"] = std::move(members);
        } else {
            inner = normalize_action(embedded, request, step, depth + 1);
        }
        if (payload_has_executable_steps(inner)) return inner;
    }
    return message_action(text);
}

// Expects at least two arguments, which the caller checks: the first becomes the url and the
// second the path.
Json download_image_call(const Json& args) {
    Json body = Json::object();
    body["url"] = args[0];
    body["path"] = args[1];
    body["expect"] = "image";
    Json out = Json::object();
    out["type"] = "download";
    out["download"] = std::move(body);
    return out;
}

// Skill calls without a library, recognised by their function name and the words around them.
Json skill_call_heuristics(const std::string& type, const Json& action, std::string_view request,
                           const Json& step, int depth) {
    // The function name is lowered, and "name" is used when "function" is blank.
    std::string function =
        lower(non_blank(action, "function") ? text_of(action, "function") : text_of(action, "name"));
    const Json* given_args = field(action, "args");
    Json args = given_args && given_args->is_array() ? *given_args : Json::array();
    // Tests on this text are substring tests over all the joined words, so "keyword" in a title
    // matches "word".
    std::string hint = lower(function + " " + loose_text(step, "title") + " " + loose_text(step, "goal") +
                             " " + text_of(action, "description") + " " + text_of(action, "action"));

    // For function "save_image" with args [url, path], this becomes a download of that url to that
    // path, finished by the download defaults.
    if (one_of(function, {"download_image", "save_image"}) && args.size() >= 2)
        return apply_type_defaults("download", download_image_call(args), request, step);
    if (one_of(function,
               {"create_word_report", "generate_word_report", "create_food_report", "build_word_report"}) &&
        !args.empty()) {
        // The last argument becomes the output path when it is a non-blank text. Every earlier
        // non-blank text becomes an image. For ["a.png", "b.png", "out.docx"] the images are a.png
        // and b.png. A single argument gives no images.
        Json with_path = action;
        const Json& last = args.back();
        if (last.is_string() && !trim(last.get<std::string>()).empty()) with_path["output_path"] = last;
        Json images = Json::array();
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i].is_string() && !trim(args[i].get<std::string>()).empty()) images.push_back(args[i]);
        return word_report_action(with_path, request, step, images, Json::array());
    }
    // Only "lib_call" reaches this branch. It is a bare download into "outputs", normalised again
    // so the download defaults apply.
    if (type == "lib_call" && contains_any(hint, {"download", "image"})) {
        Json download = Json::object();
        download["type"] = "download";
        download["folder"] = "outputs";
        return normalize_action(download, request, step, depth + 1);
    }
    // Catch-all for document words. Only "image_urls" supplies pictures, and notes are never
    // passed.
    if (contains_any(hint, {"word", "document", "report"})) {
        const Json* urls = field(action, "image_urls");
        return word_report_action(action, request, step, urls && urls->is_array() ? *urls : Json::array(),
                                  Json::array());
    }
    // Null tells rewrite_loose_name's caller that no heuristic matched.
    return Json();
}

} // namespace

// The path comes from a non-blank "output_path", else it is resolved with the docx default. The
// title comes from the action's title, then the step's title, else "Generated Report". A non-empty
// given "sections" list wins over images. For 3 images and notes ["x"], the sections are Image 1
// with "x", then Image 2 and Image 3 with auto notes.
Json word_report_action(const Json& action, std::string_view request, const Json& step, const Json& images,
                        const Json& notes) {
    Json fields = Json::object();
    fields["app"] = "word";
    fields["operation"] = "build_document";
    fields["path"] =
        non_blank(action, "output_path")
            ? text_of(action, "output_path")
            : resolve_output_path_for_action("office_word", action, request, "generated_report.docx");
    std::string title = first_non_blank({text_of(action, "title"), loose_text(step, "title")});
    fields["title"] = title.empty() ? std::string("Generated Report") : title;
    if (const Json* given = field(action, "sections"); given && given->is_array() && !given->empty()) {
        fields["sections"] = *given;
    } else if (!images.empty()) {
        Json sections = Json::array();
        for (std::size_t i = 0; i < images.size() && i < kMaxReportImages; ++i) {
            std::string n = std::to_string(i + 1);
            Json section = Json::object();
            section["heading"] = "Image " + n;
            // Notes line up with images by position. A missing, non-text or blank note gets the
            // numbered auto note.
            const Json* note = i < notes.size() ? &notes[i] : nullptr;
            section["paragraph"] = note && note->is_string() && !trim(note->get<std::string>()).empty()
                                       ? note->get<std::string>()
                                       : "Auto-generated note for image " + n + ".";
            section["image_path"] = images[i];
            sections.push_back(std::move(section));
        }
        fields["sections"] = std::move(sections);
    }
    // Without images the office defaults give the document its summary section.
    return derive_office_action(fields, step, request);
}

// Each comparison is exact and case-sensitive. A null result means the type is not a loose name.
Json rewrite_loose_name(const std::string& type, const Json& action, std::string_view request,
                        const Json& step, int depth) {
    if (type == "install") {
        // When name, package and package_id are all blank, only the given "packages" list is
        // installed.
        std::string name = first_non_blank(
            {text_of(action, "name"), text_of(action, "package"), text_of(action, "package_id")});
        return install_packages(packages_with_first(action, name));
    }
    // These names install one package taken from the first non-blank field. Any "packages" list is
    // ignored, and all fields blank gives an empty list.
    if (one_of(type, {"install_library", "install_package"})) {
        std::string name = first_non_blank({text_of(action, "library"), text_of(action, "name"),
                                            text_of(action, "package"), text_of(action, "package_id")});
        Json packages = Json::array();
        if (!name.empty()) packages.push_back(name);
        return install_packages(std::move(packages));
    }
    if (type == "install_program") {
        // package_id is written even when empty.
        std::string name = first_non_blank({text_of(action, "package_id"), text_of(action, "name"),
                                            text_of(action, "program"), text_of(action, "package")});
        Json body = Json::object();
        body["operation"] = "install_program";
        body["package_id"] = name;
        return environment_action(std::move(body));
    }
    if (type == "ensure_dependencies") {
        std::string name = first_non_blank({text_of(action, "library"), text_of(action, "name")});
        // With no name and no listed packages, the action becomes a status query instead of an
        // empty install.
        Json packages = packages_with_first(action, name);
        if (!packages.empty()) return install_packages(std::move(packages));
        Json body = Json::object();
        body["operation"] = "status";
        return environment_action(std::move(body));
    }
    if (one_of(type, {"alarm", "set_alarm", "create_alarm", "create_reminder", "set_reminder"}))
        return alarm_action(action, request, step);
    if (one_of(type, {"generate_image", "image_generation", "create_image", "render_image"}))
        return image_generate_action(action, request, step);
    if (one_of(type, {"create_document_with_images", "create_word_report", "generate_word_report"})) {
        const Json* urls = field(action, "image_urls");
        const Json* notes = field(action, "explanations");
        return word_report_action(action, request, step, urls && urls->is_array() ? *urls : Json::array(),
                                  notes && notes->is_array() ? *notes : Json::array());
    }
    if (type == "message") return message_rewrite(action, request, step, depth);
    // A truthy "lib" means a real library call, which is left to the other normalisers.
    if ((type == "function" || type == "lib_call") && !truthy_field(action, "lib"))
        return skill_call_heuristics(type, action, request, step, depth);
    return Json();
}

} // namespace dz::actions::detail
