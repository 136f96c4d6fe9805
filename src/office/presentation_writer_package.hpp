#pragma once
// The .pptx package around the slides: content types, relationships, presentation, master, blank layout
// and theme parts, and the pictures embedded as media, zipped into one file.
#include "office/presentation_writer_shapes.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace dz::office::pptx {

// Writes the whole package to `file` (created or truncated). False with `error` set when it could not;
// the caller removes what was left.
bool write_package(const std::filesystem::path& file, const std::vector<SlideXml>& slides,
                   const std::string& title, std::string& error);

} // namespace dz::office::pptx
