#pragma once
// Local deterministic workflows used when the models fail or a request leaves work undone. The fixed
// workflows are installed by the module that builds them; without one, no request has a local workflow.
#include "core/json.hpp"

#include <functional>
#include <optional>
#include <string_view>

namespace dz::agent {

// `_build_local_task_fallback(event_type, event_data)`: a workflow payload, or nothing.
using LocalFallbackBuilder = std::function<std::optional<Json>(std::string_view, const Json&)>;
void set_local_fallback_builder(LocalFallbackBuilder builder); // nullptr: none
std::optional<Json> build_local_task_fallback(std::string_view event_type, const Json& event_data);

// `should_prefer_local_fallback`: the request names a 3-D/STL job, or the workflow is an STL workflow.
bool should_prefer_local_fallback(std::string_view request, const Json& payload);

} // namespace dz::agent
