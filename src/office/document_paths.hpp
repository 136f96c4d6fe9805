#pragma once
// The picture paths inside the document descriptions of office actions (Word sections, slides, image
// lists), each resolved to an absolute path the user may write (resolve_user_writable_path). A path that
// fails throws std::runtime_error with the resolver's text.
#include "core/json.hpp"

namespace dz::office {

// A list of pictures: texts, or objects with "path" or "image_path"; blank and non-text entries are dropped.
Json resolve_image_items(const Json& items);
// A slide's "image_path" and "images".
Json resolve_slide_spec_paths(const Json& slide);
// A Word section's "image_path" (else "path") and "images".
Json resolve_word_section_paths(const Json& section);

} // namespace dz::office
