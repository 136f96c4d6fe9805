#pragma once
// The special rules some types have on the web side before their handler runs: placeholder blocks,
// the "shutdown" rewrite, and the fields the handler reads, resolved once.
#include "actions/dispatch/registry.hpp"

#include <optional>

namespace dz::actions {

// Builds the handler's payload for `type` into `payload`. Answers a failed ActionResult instead when the
// action is refused before its handler (placeholder, no code, empty task).
std::optional<Json> prepare_handler_payload(const Json& action, const std::string& type, const TypeGlue& glue,
                                            Json& payload);

// The types the web side never runs: "memory", "ui", its toolkit synonym, "context_memory", unknown ones.
bool unsupported_on_web(const std::string& type);

// Handlers serving a type that has none of its own ("task" runs as "python", ...).
std::optional<std::string> handler_fallback_type(const std::string& type);

} // namespace dz::actions
