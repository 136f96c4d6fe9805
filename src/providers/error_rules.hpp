#pragma once
// How AI error texts are read: which ones move on to the next candidate, which mean rate limiting or an
// over-long prompt, and the one sentence a user is shown.
#include "core/json.hpp"

#include <string>
#include <string_view>

namespace dz::providers {

bool should_try_provider_fallback(std::string_view error);
bool is_rate_limited_error(std::string_view error);
bool should_retry_with_compact_prompt(std::string_view error);

// `friendly_ai_error_message`. Where no settings window exists (command line, headless agent) the texts
// that would send the user to "Advanced Settings" name the file to edit instead.
std::string friendly_ai_error_message(std::string_view error);
// Whether a settings window is there to point the user to; the desktop mode with windows sets it.
void set_settings_window_present(bool present);

// `extract_result_error_text`: the error text of a failed result object, or "".
std::string extract_result_error_text(const Json& result);

// `compact_prompt_text`: long lines shortened (labels kept), then head and tail around a marker.
std::string compact_prompt_text(std::string_view prompt, std::size_t line_limit = 180,
                                std::size_t total_limit = 3200);

} // namespace dz::providers
