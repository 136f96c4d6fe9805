#pragma once
// The other names an action type may be written with, and the type each stands for ("shell" is a
// "command"). The action model and the permission decision read the same table.
#include <optional>
#include <string_view>

namespace dz::security {

// The canonical type for an alias (given lower-cased and trimmed); nullopt for a name that is no alias.
std::optional<std::string_view> action_type_for_alias(std::string_view name);

} // namespace dz::security
