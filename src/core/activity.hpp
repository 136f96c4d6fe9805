#pragma once
// The one-record activity state: what the agent is doing now, held in memory.
#include "core/json.hpp"

#include <string_view>

namespace dz {

Json set_ai_activity(std::string_view phase, std::string_view summary = "", std::string_view detail = "",
                     std::string_view request_text = "");
Json clear_ai_activity(std::string_view summary = "待命");
Json get_ai_activity();

} // namespace dz
