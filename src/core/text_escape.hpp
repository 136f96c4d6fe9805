#pragma once
// Writing text back out: one code point as UTF-8, and a text escaped for a Python string literal. The text
// form of values (text.hpp) and the Python literals of the action layer share them.
#include <string>
#include <string_view>

namespace dz {

void append_utf8(std::string& out, char32_t cp);

// The text escaped as it stands between single quotes of a Python string literal: back-slashes, single
// quotes, line breaks and tabs always. `text_form` is the text form of values (a double quote and other
// control characters stay as they are); `everything` also escapes the double quote and every other
// control character, so the literal holds inside a string literal of either quote kind.
enum class PythonEscape { text_form, everything };
std::string python_string_escape(std::string_view text, PythonEscape set);

} // namespace dz
