#pragma once
// The text shown for a payload that was planned but not executed (the execute flag was off).
#include "core/json.hpp"

#include <string>

namespace dz::agent {

// `build_unexecuted_preview_text`: "結論" / "進度" / "技術細節" sections for a workflow or a batch, a
// one-line list of control types otherwise, or empty when the payload names no action type.
std::string build_unexecuted_preview_text(const Json& payload);

} // namespace dz::agent
