#pragma once
// Search terms shared by long-term memory and workspace notes: lower-cased maximal runs of ASCII letters
// and digits, CJK ideographs, "_" and "-", of at least two code points.
#include <string>
#include <string_view>
#include <vector>

namespace dz::memory {

std::vector<std::string> extract_terms(std::string_view query);

// A character that can be part of a term.
bool is_term_char(char32_t c);

} // namespace dz::memory
