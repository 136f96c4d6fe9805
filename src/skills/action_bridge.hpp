#pragma once
// How skill helpers and the doctor reach the other capabilities: one action run by its registered
// handler, without the dispatcher's gates (the permission check and repeat guard apply to the lib_call
// or skill action that started the skill; the analyses inside each executor still apply).
#include "core/json.hpp"

#include <optional>
#include <string>

namespace dz::skills {

// (ok, result) of the handler; "{type} action is not available in this build" when nobody registered
// one. `details` overrides the type's choice of the detailed result.
OpResult run_registered_action(const std::string& type, const Json& fields,
                               std::optional<bool> details = std::nullopt);

} // namespace dz::skills
