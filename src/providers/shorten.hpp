#pragma once
// Shortening of plain texts (the core overloads take a JSON value or a view; a std::string matches both).
#include "core/text.hpp"

#include <string>
#include <string_view>

namespace dz::providers {

inline std::string shorten(std::string_view text, std::size_t limit) {
    return dz::short_text(text, limit);
}

} // namespace dz::providers
