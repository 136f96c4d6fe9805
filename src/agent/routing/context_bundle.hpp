#pragma once
// The context bundle of one prompt: memories, schedule, devices, recent events, agent state, execution
// brief, skills and time, each cut to a fixed length so the prompt fits small-model contexts.
#include "core/json.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace dz::agent {

// Sources owned by other modules, installed at start-up. Unset sources give their empty defaults:
// "schedule" (object with `structured` and `text_tasks`), "esp_devices" (masked device list),
// "esp_incoming" (inbox events), "skill_spec" and "lib_interfaces" (compact texts).
void set_context_source(const std::string& name, std::function<Json()> source); // nullptr removes it

// `extract_user_request_text`: the first non-blank of text, message, prompt, query, task (trimmed).
std::string extract_user_request_text(std::string_view event_type, const Json& event_data);

Json build_ai_context_bundle(std::string_view event_type, const Json& event_data);

// The local time context: {datetime, date, time, weekday, timezone}.
Json time_context(double epoch_seconds);

} // namespace dz::agent
