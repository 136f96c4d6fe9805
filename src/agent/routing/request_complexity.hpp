#pragma once
// How demanding a request is: decides between one direct answer, a single prompt and the multi-agent
// pipeline.
#include "core/json.hpp"

#include <string_view>

namespace dz::agent {

// `assess_request_complexity`: {text, score, use_agent_pipeline, reasons, mode ("direct", "agent" or
// "deep_agent"), direct_payload (a ready payload of the direct intent router, or null)}.
Json assess_request_complexity(std::string_view event_type, const Json& event_data);

} // namespace dz::agent
