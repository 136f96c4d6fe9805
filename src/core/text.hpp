#pragma once
// Text rules shared by every module: the text form of values, shortening, compact JSON text,
// code-point counting and template filling. All lengths count Unicode code points.
#include "core/json.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dz {

inline constexpr std::string_view kTruncatedMark = "...(truncated)";

// Text form: texts are themselves, True/False/None, lists and objects in literal form with single quotes.
std::string text_form(const Json& value);
// Literal form of a value inside a list or object ('text' quoted and escaped; others as text form).
std::string literal_form(const Json& value);

// `short`: the text form cut to `limit` code points followed by "...(truncated)" when longer.
std::string short_text(const Json& value, std::size_t limit = 400);
std::string short_text(std::string_view text, std::size_t limit = 400);
inline std::string short_text(const char* text, std::size_t limit = 400) {
    return short_text(std::string_view(text), limit);
}
inline std::string short_text(const std::string& text, std::size_t limit = 400) {
    return short_text(std::string_view(text), limit);
}

// Compact JSON with ", " and ": " separators, non-ASCII kept, keys in stored order.
std::string compact_json(const Json& value);
// `safe_json_text`: compact JSON shortened to `limit` code points.
std::string safe_json_text(const Json& value, std::size_t limit = 2000);

// `action_data`: the value when it is an object or a list, else null.
Json action_data(const Json& value);

// `render_prompt_template`: every "{name}" replaced by the value's text form in one pass over the
// template, so a value that itself contains "{other}" is never expanded again.
std::string render_prompt_template(std::string_view tpl,
                                   const std::vector<std::pair<std::string, Json>>& values);

// UTF-8 helpers.
std::size_t cp_len(std::string_view text);                   // number of code points
std::string cp_prefix(std::string_view text, std::size_t n); // first n code points
std::string cp_suffix(std::string_view text, std::size_t n); // last n code points
std::u32string to_u32(std::string_view text);                // invalid bytes dropped
std::string from_u32(std::u32string_view text);
std::string sanitize_utf8(std::string_view bytes); // drops undecodable bytes
bool is_valid_utf8(std::string_view bytes);

// ASCII-only case mapping and trimming (Unicode white space included in trimming).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
std::string trim(std::string_view text);
bool starts_with_icase(std::string_view text, std::string_view prefix);
bool contains_icase(std::string_view text, std::string_view needle);
std::vector<std::string> split(std::string_view text, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// Whether `term` occurs in `text` as a term: a term that starts or ends with an ASCII letter, digit or "_"
// must not touch another such character on that side ("fix" is not in "prefix"), except for a plural "s"
// after a final letter. Other terms (Chinese words, punctuation) match as plain substrings.
bool contains_term(std::string_view text, std::string_view term);

// The text a request-term test looks at: URLs ("scheme://...", "www....") are taken out, and a file path
// or file name leaves only its extension ("~/Documents/notes.txt" -> "txt", "outputs/report.docx" ->
// "docx"), so that "documents" in a folder name or "report" in a file name is not taken for a request
// word. Other text is kept as it is.
std::string request_words(std::string_view text);

// Python-style repr of a double: shortest round-trip, ".0" for integral values.
std::string format_double(double value);

} // namespace dz
