#pragma once
// The text shown for a payload that was planned but not executed (the execute flag is off).
#include "core/json.hpp"

#include <string>

namespace dz::pipeline {

// A "結論 / 進度 / 技術細節" preview for workflows and batches; "已規劃可執行控制：{types}" otherwise;
// empty when the payload holds no action.
std::string unexecuted_preview_text(const Json& payload);

} // namespace dz::pipeline
