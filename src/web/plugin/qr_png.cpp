// A QR code as a PNG image: libqrencode encodes, libpng writes into memory. Black modules of 8 x 8 pixels
// on white, with the standard quiet zone of 4 modules, as a 1-bit grey image.
#include "web/qr_code.hpp"

#include <png.h>
#include <qrencode.h>

#include <csetjmp>
#include <vector>

namespace {

constexpr int kModulePixels = 8;
constexpr int kQuietModules = 4;

void append_bytes(png_structp png, png_bytep data, png_size_t size) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}

void flush_nothing(png_structp) {}

// libpng reports errors by longjmp; everything that needs cleaning up is made before the setjmp.
bool write_png(const QRcode& qr, std::string& out, std::string& error) {
    const int side = (qr.width + 2 * kQuietModules) * kModulePixels;
    const std::size_t row_bytes = static_cast<std::size_t>((side + 7) / 8);
    std::vector<png_byte> rows(row_bytes * static_cast<std::size_t>(side), 0xff);
    for (int y = 0; y < qr.width; ++y)
        for (int x = 0; x < qr.width; ++x) {
            if (!(qr.data[y * qr.width + x] & 1)) continue;
            for (int dy = 0; dy < kModulePixels; ++dy)
                for (int dx = 0; dx < kModulePixels; ++dx) {
                    int px = (x + kQuietModules) * kModulePixels + dx;
                    int py = (y + kQuietModules) * kModulePixels + dy;
                    rows[static_cast<std::size_t>(py) * row_bytes + static_cast<std::size_t>(px / 8)] &=
                        static_cast<png_byte>(~(0x80 >> (px % 8)));
                }
        }
    std::vector<png_bytep> row_pointers(static_cast<std::size_t>(side));
    for (int y = 0; y < side; ++y)
        row_pointers[static_cast<std::size_t>(y)] = rows.data() + static_cast<std::size_t>(y) * row_bytes;

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) {
        error = "png_create_write_struct failed";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        error = "the PNG writer failed";
        out.clear();
        return false;
    }
    png_set_write_fn(png, &out, append_bytes, flush_nothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 1,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_rows(png, info, row_pointers.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

extern "C" __attribute__((visibility("default"))) bool
dozude_qr_png_v1(const std::string& text, std::string& png, std::string& error) {
    png.clear();
    if (text.find('\0') != std::string::npos) {
        error = "the text holds a NUL character";
        return false;
    }
    // Medium error correction, the version chosen by the length, modes chosen by the content.
    QRcode* qr = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!qr) {
        error = "the text cannot be encoded as a QR code";
        return false;
    }
    bool ok = write_png(*qr, png, error);
    QRcode_free(qr);
    return ok;
}
