#pragma once
// Shared pieces of the normaliser's source files: field readers that never throw, the guard message and
// the depth-carrying entry points of the recursive walk.
#include "core/json.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

namespace dz::actions::detail {

// Deeper walks than this inside the payload tests are cut (they only read, so a generous bound).
inline constexpr int kReadWalkLimit = 64;

const Json* field(const Json& obj, std::string_view key);   // nullptr when absent or not an object
bool has_value(const Json& obj, std::string_view key);      // present and not null
std::string text_of(const Json& obj, std::string_view key); // the text, "" when not a text
std::string trimmed(const Json& obj, std::string_view key); // the trimmed text
bool non_blank(const Json& obj, std::string_view key);      // a text that is not blank
bool truthy_field(const Json& obj, std::string_view key);
bool is_object_field(const Json& obj, std::string_view key);
bool is_list_field(const Json& obj, std::string_view key);

std::string lower(std::string_view text);
bool contains(std::string_view hay, std::string_view needle);
bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles);
// Any of the terms as a term (`dz::contains_term`: Latin words whole, Chinese words anywhere); for tests
// of request words.
bool has_term(std::string_view text, std::initializer_list<std::string_view> terms);
// Step context texts: a list of texts (success criteria) reads as its texts joined by a blank.
std::string loose_text(const Json& obj, std::string_view key);
std::string first_non_blank(std::initializer_list<std::string> candidates);

// {"type": "message", "message": reason [+ " (type)"]}.
Json guard_message(std::string_view reason, const Json& offending);
Json message_action(std::string text);

bool step_tolerates_failure(const Json& step);

Json normalize_action(const Json& action, std::string_view request, const Json& step, int depth);
Json normalize_step(const Json& step, std::string_view request, int depth);
Json normalize_body(const Json& body, std::string_view request, int depth);
// The per-type defaults of one action, or null when the type has none.
Json apply_type_defaults(const std::string& type, const Json& action, std::string_view request,
                         const Json& step);
// Loose names rewritten into canonical actions, or null when the name is not one of them.
Json rewrite_loose_name(const std::string& type, const Json& action, std::string_view request,
                        const Json& step, int depth);
// The office Word "build_document" shared by the loose document names and the skill-call heuristics.
Json word_report_action(const Json& action, std::string_view request, const Json& step, const Json& images,
                        const Json& notes);

} // namespace dz::actions::detail
