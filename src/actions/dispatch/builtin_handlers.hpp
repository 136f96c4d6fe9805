#pragma once
// The handlers the dispatcher carries itself: "none", "message" and "batch".
#include "actions/dispatch/registry.hpp"

#include <utility>
#include <vector>

namespace dz::actions {

std::vector<std::pair<std::string, RawHandler>> builtin_raw_handlers();

// The "context_memory" action as the desktop executor runs it ("clear" empties the context store, any
// other action appends "text"). The web-side executor does not offer it.
Json run_context_memory_action(const Json& action);

} // namespace dz::actions
