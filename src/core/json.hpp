#pragma once
// The one JSON type of the system: keys keep their insertion order, as every stored file and every
// compact text expects.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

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
double json_num(const Json& obj, std::string_view key, double fallback = 0.0);
const Json* json_get(const Json& obj, std::string_view key); // nullptr when absent or not an object

// Indented-by-2 JSON with non-ASCII written as itself; invalid UTF-8 is replaced, never thrown.
std::string pretty_json(const Json& value);

} // namespace dz
