#pragma once
// The context store: the 120 most recent conversation events in context_memory.json.
#include "core/json.hpp"

#include <optional>
#include <string_view>

namespace dz {

inline constexpr std::size_t CONTEXT_MAX_EVENTS = 120;

Json load_context_store();
void append_context_event(std::string_view role, const Json& text, std::string_view event_type = "message",
                          const std::optional<Json>& extra = std::nullopt);
Json get_context_snapshot(std::size_t max_items = 18);
void clear_context_store();

} // namespace dz
