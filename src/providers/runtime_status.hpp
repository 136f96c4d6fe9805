#pragma once
// The AI runtime status (`ai_runtime_status.json`): the last AI failure, classified, the last 40 failures,
// and the key diagnostics line at the time of each.
#include "core/json.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace dz::providers {

std::filesystem::path ai_runtime_status_path();

// `classify_ai_error_message`: unknown, api_key, quota, rate_limit, network, model or runtime.
std::string classify_ai_error_message(std::string_view text);

// `ensure_ai_runtime_status_file`: {updated_at, last_error, recent}.
Json ensure_ai_runtime_status_file();

void record_ai_runtime_error(std::string_view error, std::string_view provider, std::string_view model,
                             std::string_view event_type, std::string_view request_text);
// `clear_ai_runtime_error` (after every answered request)
void clear_ai_runtime_error();
// `get_ai_runtime_error_summary`: {updated_at, last_error, recent (last 8)}.
Json get_ai_runtime_error_summary();

} // namespace dz::providers
