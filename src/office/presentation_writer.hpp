#pragma once
// The presentation document writer: builds a .pptx file directly (PresentationML) when presentations cannot
// be built through the office suite, or when a build through it fails.
#include "core/json.hpp"

namespace dz::office {

// Whether this build has the writer.
bool presentation_writer_available();

// Builds the presentation of `payload` (its "path" already resolved through the writable-path rule, its
// "slides", "title", "bullets", "theme" …) and answers (true, "presentation saved: {path} ({writer name})"),
// or (false, the reason).
OpResult write_presentation(const Json& payload);

} // namespace dz::office
