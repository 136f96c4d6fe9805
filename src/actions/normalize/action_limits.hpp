#pragma once
// Bounds on nesting: every parse and every walk over a payload stays well inside the stack.
#include <cstddef>
#include <string_view>

namespace dz::actions {

// Text handed to the tolerant parser may nest at most this deep.
inline constexpr std::size_t MAX_PARSE_DEPTH = 256;
// A payload (or one action) to execute may nest at most this deep.
inline constexpr std::size_t MAX_PAYLOAD_DEPTH = 128;
// Containers (batches inside batches, workflows calling the executor) may nest this many frames deep.
inline constexpr std::size_t MAX_FRAME_NESTING = 48;

// Deepest nesting of "[" and "{" outside JSON strings; stops counting once `limit` is passed.
std::size_t bracket_depth(std::string_view text, std::size_t limit);

} // namespace dz::actions
