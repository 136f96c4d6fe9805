#pragma once
// Requests answered without a model: greetings, thanks, capability and status questions, and the direct
// intent router, whose fixed rules turn explicit requests (installs, commands, alarms, lights, launches,
// ...) into ready action payloads. No provider is involved anywhere here.
#include "core/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dz::agent {

// `capability_message`: the five-line summary of what the agent can do.
std::string capability_message();

// `is_capability_request` / `is_informational_request` on the lower-cased or compact text.
bool is_capability_request(std::string_view text);
bool is_informational_request(std::string_view text);

// The lower-cased or compact text is exactly one of the greeting words ("hi", "你好", ...).
bool is_friendly_greeting(std::string_view text);

// `handle_simple_friendly_request`: a `message` action for a greeting, thanks, a capability question
// or a status question (the current AI activity), or nothing.
std::optional<Json> handle_simple_friendly_request(std::string_view text);

// `build_direct_intent_payload`: nothing for `task_completed` or an empty request text; otherwise the
// payload of the first of the fixed rules that gives one.
std::optional<Json> build_direct_intent_payload(std::string_view event_type, const Json& event_data);
// The same rules on a request text already taken from `event_data` (which still names the ESP device).
std::optional<Json> try_direct_intent(std::string_view request, const Json& event_data = Json::object());

// `extract_music_query`: the song named after "播放", "play", "listen to", ...; else the whole text.
std::string extract_music_query(std::string_view text);

// `quick_workflow`: a `workflow` payload {name, plan (non-blank items, first 12), steps, max_steps,
// loop_limit}.
Json quick_workflow(std::string_view name, Json steps, const std::vector<std::string>& plan,
                    int max_steps = 12, int loop_limit = 3);

// YouTube's results page for a query (form-encoded; an empty query searches for "DozuDE").
std::string youtube_results_url(std::string_view query);

// The addresses tried, in order, by the product-site lookup, and the Python code of that lookup.
std::vector<std::string> product_site_urls();
void set_product_site_urls(std::vector<std::string> urls); // empty restores the defaults
std::string product_site_fetch_code();

} // namespace dz::agent
