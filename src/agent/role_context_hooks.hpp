#pragma once
// What the roles borrow from the request router, installed by the router when it registers: the main
// prompt (the executor's prompt begins with it) and the context bundle (the repair role builds one).
// Unset: the executor prompt is its own template alone, and the repair bundle holds only the skill
// interface text and the long-term memory hits.
#include "core/json.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace dz::agent {

// Renders the main prompt for `event_type` from a context bundle (its `..._json` texts, `skill_spec`,
// `lib_interfaces` and `event_json`).
using MainPromptRenderer = std::function<std::string(std::string_view event_type, const Json& bundle)>;
// `build_ai_context_bundle(event_type, data)`.
using ContextBundleBuilder = std::function<Json(std::string_view event_type, const Json& data)>;

void set_main_prompt_renderer(MainPromptRenderer fn);
void set_context_bundle_builder(ContextBundleBuilder fn);
MainPromptRenderer main_prompt_renderer();
ContextBundleBuilder context_bundle_builder();

} // namespace dz::agent
