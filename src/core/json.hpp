#pragma once
// The one JSON type of the system: keys keep their insertion order, as every stored file and every
// compact text expects.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dz {

using Json = nlohmann::ordered_json;

// The answer of every operation: ordinary failures are results, not exceptions.
// `result` is a text or a JSON object or list.
struct OpResult {
    bool ok = false;
    Json result;

    static OpResult success(Json r) { return {true, std::move(r)}; }
    static OpResult failure(Json r) { return {false, std::move(r)}; }
};

// Parses strict JSON text; nullopt on any error. Nesting deeper than `max_depth` fails too.
std::optional<Json> parse_json(std::string_view text, std::size_t max_depth = 512);

// Deepest bracket nesting of JSON text outside strings, stopping early once `limit` is passed.
std::size_t json_text_depth(std::string_view text, std::size_t limit);

// Depth of nesting of a value (a scalar is 0), stopping early once `limit` is passed.
std::size_t json_depth(const Json& value, std::size_t limit);

// Small typed getters that never throw.
std::string json_str(const Json& obj, std::string_view key, std::string_view fallback = "");
bool json_bool(const Json& obj, std::string_view key, bool fallback = false);
// Python's truthiness: null, false, 0, "", [] and {} are false, everything else true (the text "false" too).
bool json_truthy(const Json& value);
double json_num(const Json& obj, std::string_view key, double fallback = 0.0);
const Json* json_get(const Json& obj, std::string_view key); // nullptr when absent or not an object
// An empty object with room for `members` members. An object keeps its members in one vector, and when that
// grows every member's value is copied, not moved (a member's key is const, so moving it could throw): an
// object built member by member that will hold large values is given its room first.
Json json_object_with_room(std::size_t members);
// The first or last `n` items of a list, as a new list (empty when `list` is not a list).
Json json_first_items(const Json& list, std::size_t n);
Json json_last_items(const Json& list, std::size_t n);

// Indented-by-2 JSON with non-ASCII written as itself; invalid UTF-8 is replaced, never thrown.
std::string pretty_json(const Json& value);

// The text pretty_json gives `value` where it stands `level` containers deep inside a larger document (its
// lines after the first carry 2 * level more spaces), so a store can keep the text of unchanged parts.
std::string pretty_json_at(const Json& value, unsigned level);

// Whether pretty_json text holds a replacement character, which is how text that was not valid UTF-8 comes
// out: the text then no longer parses back to the value it was made from.
bool json_text_has_replacements(std::string_view text);

// True when both values have the same pretty_json text: equal and of the same kinds throughout (1 and 1.0,
// or 0.0 and -0.0, compare equal as JSON values but are written differently).
bool same_json_text(const Json& a, const Json& b);

// The texts of the elements of an object's array members (pretty_json_at(element, 2)), one list per member
// in member order; a list whose size differs from its array, or an empty text, is not known.
using MemberElementTexts = std::vector<std::vector<std::string>>;
// pretty_json of `value`, writing anew only the array elements whose text `texts` does not know, and
// leaving `texts` complete for the value (empty lists for members that are not arrays; for a value that is
// not an object, `texts` ends empty).
std::string pretty_json_reusing(const Json& value, MemberElementTexts& texts);

} // namespace dz
