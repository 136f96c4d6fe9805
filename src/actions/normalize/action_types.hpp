#pragma once
// The canonical action types and their aliases.
#include <string>
#include <string_view>
#include <vector>

namespace dz::actions {

// The legacy synonym of "ui", named after the window toolkit; every rule treats it as "ui".
inline constexpr std::string_view UI_CODE_SYNONYM = "qt";

// The 39 canonical action type names, in table order.
const std::vector<std::string>& runtime_action_types();
bool is_runtime_action_type(std::string_view type);

} // namespace dz::actions
