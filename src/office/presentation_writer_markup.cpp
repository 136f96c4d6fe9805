/*
 * Escapes text for XML character data and attribute values after sanitize_utf8 has cleaned it,
 * byte by byte. For example, a<b & "c" becomes a&lt;b &amp; &quot;c&quot;.
 */
#include "office/presentation_writer_markup.hpp"

#include "core/text.hpp"

namespace dz::office {

std::string markup_escape(std::string_view text) {
    const std::string clean = sanitize_utf8(text);
    std::string out;
    out.reserve(clean.size());
    for (char c : clean) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes below 0x20 other than tab, line feed and carriage return are dropped. Bytes of
        // multibyte UTF-8 sequences are 0x80 or above and pass through unchanged.
        if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace dz::office
