// Field readers and small builders shared by the normaliser's files.
#include "actions/dispatch/dispatcher.hpp"
#include "actions/normalize/action_types.hpp"
#include "actions/normalize/normalize_detail.hpp"

#include "core/text.hpp"

namespace dz::actions::detail {

// Returns a pointer into `obj` itself, so it is valid only while `obj` is alive and unchanged. An
// array, text or null in place of an object gives nullptr instead of throwing.
const Json* field(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(std::string(key));
    return it == obj.end() ? nullptr : &*it;
}

// An explicit null counts as absent, so {"x": null} and {} both give false.
bool has_value(const Json& obj, std::string_view key) {
    const Json* v = field(obj, key);
    return v && !v->is_null();
}

// Numbers and booleans give "" and are not turned into text, so {"id": 7} reads as an empty text
// here.
std::string text_of(const Json& obj, std::string_view key) {
    const Json* v = field(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string trimmed(const Json& obj, std::string_view key) {
    return trim(text_of(obj, key));
}

bool non_blank(const Json& obj, std::string_view key) {
    return !trimmed(obj, key).empty();
}

// A missing key is false. Otherwise json_truthy decides, so an empty text or zero can count as
// unset.
bool truthy_field(const Json& obj, std::string_view key) {
    const Json* v = field(obj, key);
    return v && json_truthy(*v);
}

bool is_object_field(const Json& obj, std::string_view key) {
    const Json* v = field(obj, key);
    return v && v->is_object();
}

bool is_list_field(const Json& obj, std::string_view key) {
    const Json* v = field(obj, key);
    return v && v->is_array();
}

std::string lower(std::string_view text) {
    return to_lower(text);
}

bool contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
    for (std::string_view n : needles)
        if (contains(hay, n)) return true;
    return false;
}

bool has_term(std::string_view text, std::initializer_list<std::string_view> terms) {
    for (std::string_view t : terms)
        if (dz::contains_term(text, t)) return true;
    return false;
}

// Non-text list items are dropped and the rest are joined by one blank, so ["a", 3, "b"] gives "a
// b". Objects, numbers and booleans give "".
std::string loose_text(const Json& obj, std::string_view key) {
    const Json* v = field(obj, key);
    if (!v) return "";
    if (v->is_string()) return v->get<std::string>();
    if (v->is_array()) {
        std::string out;
        for (const Json& item : *v) {
            if (!item.is_string()) continue;
            if (!out.empty()) out += ' ';
            out += item.get<std::string>();
        }
        return out;
    }
    return "";
}

// The winning candidate is returned untrimmed. For {"  ", " x "} the first is blank after trimming
// and is skipped, and the result is " x " with its blanks.
std::string first_non_blank(std::initializer_list<std::string> candidates) {
    for (const std::string& c : candidates)
        if (!trim(c).empty()) return c;
    return "";
}

Json message_action(std::string text) {
    Json out = Json::object();
    out["type"] = "message";
    out["message"] = std::move(text);
    return out;
}

// A blank reason falls back to the generic text. The type is appended only when detect_action_type
// finds one for the offending value.
Json guard_message(std::string_view reason, const Json& offending) {
    std::string text =
        trim(reason).empty() ? std::string("normalization guard triggered") : std::string(reason);
    std::string type = detect_action_type(offending);
    if (!type.empty()) text += " (" + type + ")";
    return message_action(std::move(text));
}

namespace {
// A marker counts when it is plainly true; the text "false" must not count as a tolerated failure.
bool marked_true(const Json& step, std::string_view key) {
    // Numbers count when nonzero. Texts count after trimming and lowering, so " YES " and "1"
    // count but "false", "no" and "0" do not. Lists, objects and null never count.
    const Json* v = field(step, key);
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0.0;
    if (v->is_string()) {
        std::string t = to_lower(trim(v->get<std::string>()));
        return t == "true" || t == "yes" || t == "1";
    }
    return false;
}
} // namespace

// Any one of the three markers is enough. normalize_step turns the result into
// "continue_on_error": true on the normalised step.
bool step_tolerates_failure(const Json& step) {
    return marked_true(step, "continue_on_error") || marked_true(step, "allow_failure") ||
           marked_true(step, "optional");
}

} // namespace dz::actions::detail
