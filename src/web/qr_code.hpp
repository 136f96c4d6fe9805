#pragma once
// QR codes of the console's address for phones: libqrencode and libpng, in a plugin loaded on first use.
#include <string>

namespace dz::web {

// `make_qr_base64`: base64 of a PNG QR code of `text` (default error correction); empty for an empty
// text or when the code cannot be made (the reason is logged).
std::string make_qr_base64(const std::string& text);

// The PNG bytes themselves; false with `error` when they cannot be made.
bool make_qr_png(const std::string& text, std::string& png, std::string& error);

inline constexpr const char* kQrPngPlugin = "libdozude_qr_png.so";
inline constexpr const char* kQrPngEntry = "dozude_qr_png_v1";
using QrPngFunction = bool (*)(const std::string& text, std::string& png, std::string& error);

} // namespace dz::web
