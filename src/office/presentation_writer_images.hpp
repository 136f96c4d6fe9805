#pragma once
// Which picture files may go into a document: existing regular files in a format office programs embed
// (PNG, JPEG, GIF, BMP, TIFF), told by their first bytes, and not huge.
#include <cstdint>
#include <string>

namespace dz::office {

inline constexpr std::uintmax_t MAX_IMAGE_BYTES = 25ull << 20;
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 60'000'000; // about 9500 × 6300

struct ImageCheck {
    bool ok = false;
    std::string extension; // png, jpeg, gif, bmp, tiff
    std::string problem;   // why it cannot be used: "not found", "not an image", "too large (...)"
};

ImageCheck check_image_file(const std::string& path);

} // namespace dz::office
