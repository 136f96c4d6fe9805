// The tolerant JSON parser: code fences, prose around the JSON, and depth bounded before parsing.
#include "actions/dispatch/dispatcher.hpp"
#include "actions/normalize/action_limits.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace dz::actions {

namespace {

std::optional<Json> parse_bounded(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // The depth is checked on the text first, so a hostile nesting never reaches a recursive walk.
    if (bracket_depth(text, MAX_PARSE_DEPTH) > MAX_PARSE_DEPTH) return std::nullopt;
    return parse_json(text, MAX_PARSE_DEPTH);
}

std::optional<Json> parse_span(std::string_view text, char open, char close) {
    auto first = text.find(open);
    auto last = text.rfind(close);
    if (first == std::string_view::npos || last == std::string_view::npos || last <= first)
        return std::nullopt;
    return parse_bounded(text.substr(first, last - first + 1));
}

} // namespace

std::size_t bracket_depth(std::string_view text, std::size_t limit) {
    return json_text_depth(text, limit);
}

std::string extract_json_fragment(std::string_view text) {
    static const Regex opening("^```[A-Za-z0-9_-]*\\s*");
    static const Regex closing("\\s*```\\s*$");
    std::string s = trim(text);
    if (s.rfind("```", 0) != 0) return s;
    s = opening.replace(s, "", false);
    s = closing.replace(s, "", false);
    return trim(s);
}

Json parse_json_response(const Json& raw, const Json& fallback) {
    if (raw.is_object() || raw.is_array()) return raw;
    if (raw.is_null()) return fallback;
    std::string text =
        extract_json_fragment(raw.is_string() ? raw.get_ref<const std::string&>() : text_form(raw));
    if (text.empty()) return fallback;
    if (auto v = parse_bounded(text)) return *v;
    if (auto v = parse_span(text, '{', '}')) return *v;
    if (auto v = parse_span(text, '[', ']')) return *v;
    return fallback;
}

} // namespace dz::actions
