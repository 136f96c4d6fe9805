#pragma once
// Local deterministic workflows used when the models fail, answer nonsense or a request leaves work undone:
// fixed rules on the request text, tried in order, each answering a ready `workflow` payload built from
// the ordinary actions (skills, environment, command, python, office, images, browser tasks, ESP, file
// checks). Most workflows end with a `file` `exists` step on the artifact they promise.
#include "core/json.hpp"

#include <optional>
#include <string_view>

namespace dz::agent {

// `build_local_task_fallback`: the workflow of the first rule that matches the request text of
// `event_data` (taken as the router takes it), or nothing.
std::optional<Json> build_local_task_fallback(std::string_view event_type, const Json& event_data);

// `should_prefer_local_fallback`: the request names a 3-D/STL job, or the workflow is an STL workflow.
bool should_prefer_local_fallback(std::string_view request, const Json& payload);

// `extract_box_dimensions_mm`: width, depth and height in millimetres named by the text ("3x4x5 cm",
// "a 20 mm cube"), else `default_size` on every side; each side at least 1.0.
struct BoxDimensions {
    double width = 10.0;
    double depth = 10.0;
    double height = 10.0;
};
BoxDimensions extract_box_dimensions_mm(std::string_view text, double default_size = 10.0);

} // namespace dz::agent
