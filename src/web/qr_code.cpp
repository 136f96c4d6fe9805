/*
 * Loads the QR plugin's entry point on first use and calls it for PNG bytes; make_qr_base64
 * base64-encodes those bytes and logs any failure, returning an empty string.
 */
#include "web/qr_code.hpp"

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "platform/plugins.hpp"

namespace dz::web {

bool make_qr_png(const std::string& text, std::string& png, std::string& error) {
    static std::string load_error;
    // A function-local static, so the lookup happens once: a failed load is never retried, and
    // load_error keeps its first reason.
    static const auto encode =
        reinterpret_cast<QrPngFunction>(platform::plugin_symbol(kQrPngPlugin, kQrPngEntry, &load_error));
    if (!encode) {
        error = "the QR encoder is not available: " + load_error;
        return false;
    }
    return encode(text, png, error);
}

std::string make_qr_base64(const std::string& text) {
    if (text.empty()) return "";
    std::string png, error;
    if (!make_qr_png(text, png, error)) {
        log_warn("[WEB] QR code not made: " + error, "web");
        return "";
    }
    return base64_encode(png);
}

} // namespace dz::web
