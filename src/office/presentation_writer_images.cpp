/*
 * Decides whether a picture file may be embedded. It must be a regular file of at most
 * MAX_IMAGE_BYTES, and its first bytes must match PNG, JPEG, GIF, BMP or TIFF. Where a size can be
 * read, both sides must be non-zero and their product at most MAX_IMAGE_PIXELS. Sizes come from
 * fixed header offsets, except for JPEG, whose segments jpeg_size walks on the same stream. The
 * result carries the extension on success or the problem text on refusal.
 */
#include "office/presentation_writer_images.hpp"

#include <array>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <optional>
#include <string_view>

namespace dz::office {

namespace {

struct Size {
    std::uint64_t width = 0, height = 0;
};

// Big- and little-endian readers of 16 and 32 bits from raw header bytes; callers check beforehand
// that enough bytes were read.
std::uint32_t be16(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 8 | p[1];
}
std::uint32_t be32(const unsigned char* p) {
    return be16(p) << 16 | be16(p + 2);
}
std::uint32_t le16(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}
std::uint32_t le32(const unsigned char* p) {
    return le16(p + 2) << 16 | le16(p);
}

// The frame size of a JPEG: the first start-of-frame marker.
std::optional<Size> jpeg_size(std::ifstream& in) {
    // Skips the two-byte start-of-image marker. Each later segment is a 0xFF byte, a type byte and
    // a big-endian length that counts the length field itself.
    in.seekg(2);
    unsigned char mark[4];
    while (in.read(reinterpret_cast<char*>(mark), 4)) {
        // Anything but a marker byte where a segment should start ends the scan without a size.
        if (mark[0] != 0xFF) return std::nullopt;
        const unsigned type = mark[1];
        const std::uint32_t length = be16(mark + 2);
        const bool frame = type >= 0xC0 && type <= 0xCF && type != 0xC4 && type != 0xC8 && type != 0xCC;
        if (frame) {
            unsigned char body[5];
            if (!in.read(reinterpret_cast<char*>(body), 5)) return std::nullopt;
            // The frame body is precision, then height, then width. For example, body bytes 08 01
            // E0 02 80 give height 480 and width 640.
            return Size{be16(body + 3), be16(body + 1)};
        }
        // length - 2 is unsigned, so a length below 2 would wrap to a huge seek; the scan stops
        // instead.
        if (length < 2) return std::nullopt;
        in.seekg(length - 2, std::ios::cur);
    }
    return std::nullopt;
}

} // namespace

ImageCheck check_image_file(const std::string& path) {
    namespace fs = std::filesystem;
    ImageCheck check;
    std::error_code ec;
    // The error_code overloads turn missing or unreadable paths into a problem text instead of
    // throwing.
    if (path.empty() || !fs::is_regular_file(path, ec)) {
        check.problem = "not found";
        return check;
    }
    const auto bytes = fs::file_size(path, ec);
    if (ec) {
        check.problem = "not readable";
        return check;
    }
    if (bytes > MAX_IMAGE_BYTES) {
        check.problem = fmt::format("too large ({} bytes, at most {})", bytes, MAX_IMAGE_BYTES);
        return check;
    }
    std::ifstream in(path, std::ios::binary);
    std::array<unsigned char, 32> head{};
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    const auto got = static_cast<std::size_t>(in.gcount());
    // A file shorter than 32 bytes leaves the stream in a failed state; clearing it lets jpeg_size
    // seek and read again.
    in.clear();
    const auto starts = [&](std::string_view magic) {
        return got >= magic.size() &&
               std::equal(magic.begin(), magic.end(), head.begin(),
                          [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
    };
    // size stays empty for TIFF, and for a JPEG whose frame marker is not reached; the pixel
    // checks below then do not apply.
    std::optional<Size> size;
    // PNG keeps width and height as big-endian 32-bit values at offsets 16 and 20, so 24 bytes are
    // needed.
    if (starts("\x89PNG\r\n\x1a\n") && got >= 24) {
        check.extension = "png";
        size = Size{be32(&head[16]), be32(&head[20])};
    } else if (starts("\xFF\xD8\xFF")) {
        check.extension = "jpeg";
        size = jpeg_size(in);
    } else if ((starts("GIF87a") || starts("GIF89a")) && got >= 10) {
        check.extension = "gif";
        size = Size{le16(&head[6]), le16(&head[8])};
    } else if (starts("BM") && got >= 26) {
        check.extension = "bmp";
        // A BMP height is signed and negative for top-down rows, so its magnitude is taken: -480
        // gives 480. The 64-bit negation also holds for the most negative 32-bit value.
        const auto height = static_cast<std::int32_t>(le32(&head[22]));
        size = Size{le32(&head[18]),
                    static_cast<std::uint64_t>(height < 0 ? -static_cast<std::int64_t>(height) : height)};
    } else if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) {
        check.extension = "tiff"; // the byte limit alone bounds it
    } else {
        check.problem = "not an image";
        return check;
    }
    if (size && (size->width == 0 || size->height == 0)) {
        check.problem = "not an image";
        return check;
    }
    // Each side is at most 32 bits, so the product fits in 64 bits. For example, 10000 × 7000 =
    // 70,000,000 exceeds the limit.
    if (size && size->width * size->height > MAX_IMAGE_PIXELS) {
        check.problem = fmt::format("too large ({} × {} pixels)", size->width, size->height);
        return check;
    }
    check.ok = true;
    return check;
}

} // namespace dz::office
