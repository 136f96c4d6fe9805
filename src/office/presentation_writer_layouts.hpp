#pragma once
// One slide of the presentation writer from the description the action gives of it: background and colours, the
// standard layout or one of the designed layouts (section_break, quote, comparison, timeline, closing),
// pictures and statistic cards.
#include "core/json.hpp"
#include "office/presentation_writer_shapes.hpp"

#include <string>
#include <vector>

namespace dz::office::pptx {

// `deck_theme` applies when the slide names no theme of its own. Pictures that cannot be used are left
// out and described in `warnings`.
SlideXml compose_slide(const Json& spec, const std::string& deck_theme, std::vector<std::string>& warnings);

// The colour for text drawn straight on `background`: `colour` itself when it reads well there (contrast
// ratio at least 3:1), else whichever of `light` and `dark` reads better.
Rgb readable_on(const Rgb& colour, const Rgb& background, const Rgb& light, const Rgb& dark);

} // namespace dz::office::pptx
