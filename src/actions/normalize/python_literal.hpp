#pragma once
// Python literals (the notation of the text form of values) read and written without an interpreter.
// Workflow text steps may hold an object written this way, and values spliced into Python code must stay
// data, so both directions live here.
#include "core/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace dz::actions {

// Reads exactly one literal: texts in single, double or triple quotes (with r/u prefixes and adjacent
// concatenation), whole and fractional numbers with an optional sign, True, False, None, lists, tuples
// (as lists) and dicts. JSON's true, false and null are not literals here. Dict keys that are numbers,
// True, False or None become the key texts JSON writers use ("1", "true", "null"). Anything else, trailing
// text, or nesting deeper than `max_depth` gives nullopt.
std::optional<Json> parse_python_literal(std::string_view text, std::size_t max_depth = 200);

// The text escaped as it would stand between the quotes of a Python string literal: back-slashes, both
// quote characters, line breaks and every other control character are escaped.
std::string python_string_escape(std::string_view text);

// A Python literal of the value in which every text is fully escaped, so the literal stays one literal
// both as code and inside a string literal of either quote kind.
std::string python_literal_of(const Json& value);

} // namespace dz::actions
