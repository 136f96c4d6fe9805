/*
 * Draws the fallback picture into an in-memory RGB canvas and encodes it as an 8-bit PNG with
 * libpng. write_placeholder_png paints a vertical gradient, seven random rings, a rounded white
 * frame, a fixed header, the prompt wrapped into at most ten lines and a footer, then hands the
 * canvas to write_png. Every drawing helper writes through Canvas::set, which ignores pixels
 * outside the canvas, so shapes and text that reach past an edge are clipped.
 */
#include "core/text.hpp"
#include "webtools/bitmap_font.hpp"
#include "webtools/images.hpp"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace dz::webtools {

namespace {

struct Rgb {
    unsigned char r, g, b;
};

class Canvas {
  public:
    // Pixels are stored row by row, three bytes each; width 1024 and height 1024 give 3145728
    // bytes, all zero until drawn.
    Canvas(int w, int h) : w_(w), h_(h), px_(static_cast<std::size_t>(w) * h * 3) {}
    int width() const { return w_; }
    int height() const { return h_; }
    void set(int x, int y, Rgb c) {
        if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
        auto* p = &px_[(static_cast<std::size_t>(y) * w_ + x) * 3];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    }
    // There is no bounds check here; write_png asks only for rows 0..height-1.
    const unsigned char* row(int y) const { return &px_[static_cast<std::size_t>(y) * w_ * 3]; }

  private:
    int w_, h_;
    std::vector<unsigned char> px_;
};

// Fills the ring of pixels whose squared distance from the centre lies between (radius-width)
// squared and radius squared. For radius 40 and width 4, that keeps d in 1296..1600. The loops
// cover only the box around the centre, clipped to the canvas.
void ring(Canvas& c, int cx, int cy, int radius, int width, Rgb color) {
    const long outer = static_cast<long>(radius) * radius;
    const long inner = static_cast<long>(std::max(0, radius - width)) * std::max(0, radius - width);
    for (int y = std::max(0, cy - radius); y <= std::min(c.height() - 1, cy + radius); ++y)
        for (int x = std::max(0, cx - radius); x <= std::min(c.width() - 1, cx + radius); ++x) {
            long d = static_cast<long>(x - cx) * (x - cx) + static_cast<long>(y - cy) * (y - cy);
            if (d <= outer && d >= inner) c.set(x, y, color);
        }
}

// The straight edges run between the corner centres, x0+radius..x1-radius and
// y0+radius..y1-radius, and each is width pixels thick inwards. The corners are drawn separately
// below.
void rounded_frame(Canvas& c, int x0, int y0, int x1, int y1, int radius, int width, Rgb color) {
    for (int t = 0; t < width; ++t) {
        for (int x = x0 + radius; x <= x1 - radius; ++x) {
            c.set(x, y0 + t, color);
            c.set(x, y1 - t, color);
        }
        for (int y = y0 + radius; y <= y1 - radius; ++y) {
            c.set(x0 + t, y, color);
            c.set(x1 - t, y, color);
        }
    }
    // Quarter rings at the corners.
    const int cxs[2] = {x0 + radius, x1 - radius};
    const int cys[2] = {y0 + radius, y1 - radius};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            int cx = cxs[i], cy = cys[j];
            for (int y = cy - radius; y <= cy + radius; ++y)
                for (int x = cx - radius; x <= cx + radius; ++x) {
                    bool right = x >= cx, below = y >= cy;
                    // Keeps only the outward-facing quadrant: i chooses the left or right corners
                    // and j the top or bottom ones, so each corner draws one quarter of a ring.
                    if (right != (i == 1) || below != (j == 1)) continue;
                    long d = static_cast<long>(x - cx) * (x - cx) + static_cast<long>(y - cy) * (y - cy);
                    if (d <= static_cast<long>(radius) * radius &&
                        d >= static_cast<long>(radius - width) * (radius - width))
                        c.set(x, y, color);
                }
        }
}

constexpr int kScale = 2; // 8x8 glyphs drawn at 16x16
constexpr int kAdvance = 8 * kScale;

// Bit gx of each glyph row is column gx counted from the left, and each set bit becomes a kScale
// by kScale block. The pen moves a fixed 16 pixels per code point, whatever the glyph.
void draw_text(Canvas& c, int x, int y, const std::string& text, Rgb color) {
    for (char32_t ch : to_u32(text)) {
        const Glyph& g = glyph_for(ch);
        for (int gy = 0; gy < 8; ++gy)
            for (int gx = 0; gx < 8; ++gx)
                if (g[gy] & (1u << gx))
                    for (int sy = 0; sy < kScale; ++sy)
                        for (int sx = 0; sx < kScale; ++sx)
                            c.set(x + gx * kScale + sx, y + gy * kScale + sy, color);
        x += kAdvance;
    }
}

// Words wrapped to lines of at most `max_px` pixels; a word too wide on its own keeps a line to itself.
std::vector<std::string> wrap_words(const std::string& text, int max_px, std::size_t max_lines) {
    std::vector<std::string> lines;
    std::string line;
    for (const auto& word : split(text, ' ')) {
        if (word.empty()) continue;
        std::string candidate = line.empty() ? word : line + " " + word;
        // Line width counts code points times 16 pixels. With max_px 144 (nine characters), "hello
        // big" is exactly 144 and fits; adding "world" gives 240, so a new line starts.
        if (!line.empty() && static_cast<int>(cp_len(candidate)) * kAdvance > max_px) {
            lines.push_back(line);
            line = word;
        } else {
            line = candidate;
        }
        // Once max_lines lines are full, the remaining words and the line in progress are dropped.
        if (lines.size() >= max_lines) break;
    }
    if (!line.empty() && lines.size() < max_lines) lines.push_back(line);
    return lines;
}

bool write_png(const Canvas& c, const std::filesystem::path& path, std::string& error) {
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp) {
        error = "cannot write " + path.string();
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports errors by jumping back to this setjmp, which then frees its structures and
    // closes the file.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(fp);
        error = "placeholder image could not be encoded";
        return false;
    }
    png_init_io(png, fp);
    png_set_IHDR(png, info, static_cast<png_uint_32>(c.width()), static_cast<png_uint_32>(c.height()), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // zlib level 3 of 0..9 trades some file size for faster encoding.
    png_set_compression_level(png, 3);
    png_write_info(png, info);
    for (int y = 0; y < c.height(); ++y)
        png_write_row(png, const_cast<png_bytep>(c.row(y)));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // A failing fclose is reported as false, because buffered data may not have reached the file.
    return std::fclose(fp) == 0;
}

} // namespace

bool write_placeholder_png(const std::filesystem::path& path, int width, int height,
                           const std::string& prompt, std::string& error) {
    Canvas c(width, height);
    for (int y = 0; y < height; ++y) {
        // The row fraction runs from 0 at the top to 1 at the bottom, and max(1, ...) avoids
        // dividing by zero on a one-row canvas. The top row is (24, 128, 58) and the bottom row is
        // (94, 38, 178).
        double r = static_cast<double>(y) / std::max(1, height - 1);
        Rgb color{static_cast<unsigned char>(24 + 70 * r), static_cast<unsigned char>(38 + 90 * (1 - r)),
                  static_cast<unsigned char>(58 + 120 * r)};
        for (int x = 0; x < width; ++x)
            c.set(x, y, color);
    }
    std::mt19937 rng(std::random_device{}());
    auto between = [&](int lo, int hi) {
        // max(lo, hi) keeps the range valid whenever the upper bound would fall below the lower
        // one.
        return std::uniform_int_distribution<int>(lo, std::max(lo, hi))(rng);
    };
    for (int i = 0; i < 7; ++i) {
        // For width 1024, radii range over 73..170; for width 256, they range over 32..42.
        int radius = between(std::max(32, width / 14), std::max(40, width / 6));
        Rgb color{static_cast<unsigned char>(between(90, 200)), static_cast<unsigned char>(between(90, 220)),
                  static_cast<unsigned char>(between(120, 255))};
        ring(c, between(0, width - 1), between(0, height - 1), radius, 4, color);
    }
    rounded_frame(c, 32, 32, width - 32, height - 32, 28, 3, Rgb{255, 255, 255});
    draw_text(c, 56, 56, "DozuDE Placeholder Image", Rgb{255, 255, 255});
    int y = 120;
    // Lines start at x 56, so they keep the same margin on the right to stay inside the frame.
    for (const auto& line : wrap_words(prompt, std::max(120, width - 112), 10)) {
        draw_text(c, 56, y, line, Rgb{236, 241, 255});
        // The line pitch is 24 pixels: a 16-pixel glyph plus 8 pixels of space.
        y += 24;
    }
    // The footer sits 60 pixels above the bottom edge, which leaves its 16-pixel glyphs inside the
    // frame drawn 32 pixels from the edge.
    draw_text(c, 56, height - 60, "Generated fallback artifact", Rgb{210, 220, 245});
    return write_png(c, path, error);
}

} // namespace dz::webtools
