/*
 * Turns JSON values and raw text into the shapes the rest of the program shares: a Python-like
 * text and literal form, a compact JSON string, cuts by code point, UTF-8 checking and repair,
 * ASCII case and split helpers, term matching, and the URL and path reduction of request text.
 * decode_one is the single UTF-8 decoder behind to_u32, sanitize_utf8, is_valid_utf8 and trim. It
 * advances the index on every call, even on failure, so callers can loop on it without stalling.
 * text_form and literal_form share one recursive writer that differs only in whether a top-level
 * string is quoted. compact_json has its own writer, which throws on deep nesting; safe_json_text
 * catches that and falls back to the text form.
 */
#include "core/text.hpp"
#include "core/text_escape.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace dz {

namespace {

// Decodes one code point at `i`; answers false (and skips the byte) for malformed input.
bool decode_one(std::string_view s, std::size_t& i, char32_t& cp) {
    // An ASCII byte is one code point. Any other lead byte sets the sequence length from its high
    // bits and keeps its payload bits in cp.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        cp = c;
        ++i;
        return true;
    }
    int len = 0;
    char32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        ++i;
        return false;
    }
    // A sequence cut off by the end of the input counts as malformed. Only the lead byte is
    // skipped, so the next call starts again on the following byte.
    if (i + static_cast<std::size_t>(len) > s.size()) {
        ++i;
        return false;
    }
    // Each continuation byte must be 10xxxxxx and adds six bits; C3 A9 gives (0x03 << 6) | 0x29 =
    // 0xE9.
    for (int k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((cc & 0xC0) != 0x80) {
            ++i;
            return false;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms that fall below the length's minimum (C0 80 for zero), values past
    // U+10FFFF and UTF-16 surrogate halves.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return false;
    }
    i += static_cast<std::size_t>(len);
    return true;
}

// The code points trim removes: ASCII blanks, the separators 0x1C to 0x1F, NEL, the no-break
// space, the Unicode spaces and the line and paragraph separators.
bool is_py_space(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Escapes backslashes, single quotes, newlines, carriage returns and tabs inside the quotes;
// double quotes stay bare.
std::string quote_literal(const std::string& s) {
    return "'" + python_string_escape(s, PythonEscape::text_form) + "'";
}

// Values nested deeper than this are written as "..." instead of recursing, so the text form never
// fails on nesting.
constexpr std::size_t kMaxTextDepth = 200;

// `literal` is false only in text_form's top-level call. Every element and member below is written
// with literal true, so strings inside lists and objects are quoted while a top-level string is
// written raw.
void text_form_into(const Json& v, std::string& out, bool literal, std::size_t depth) {
    if (depth > kMaxTextDepth) {
        out += "...";
        return;
    }
    switch (v.type()) {
    case Json::value_t::string:
        if (literal)
            out += quote_literal(v.get_ref<const std::string&>());
        else
            out += v.get_ref<const std::string&>();
        return;
    case Json::value_t::boolean:
        out += v.get<bool>() ? "True" : "False";
        return;
    case Json::value_t::null:
    // A discarded value is written the same way as null.
    case Json::value_t::discarded:
        out += "None";
        return;
    case Json::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        return;
    case Json::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        return;
    case Json::value_t::number_float:
        out += format_double(v.get<double>());
        return;
    case Json::value_t::array: {
        out += "[";
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            text_form_into(item, out, true, depth + 1);
        }
        out += "]";
        return;
    }
    // Keys are quoted whatever `literal` is, and members follow the object's iteration order.
    case Json::value_t::object: {
        out += "{";
        bool first = true;
        for (const auto& [k, item] : v.items()) {
            if (!first) out += ", ";
            first = false;
            out += quote_literal(k);
            out += ": ";
            text_form_into(item, out, true, depth + 1);
        }
        out += "}";
        return;
    }
    // Binary content is not rendered; it always becomes an empty bytes literal.
    case Json::value_t::binary:
        out += "b''";
        return;
    }
}

// Unlike the text form, nesting past 512 levels throws instead of being cut; safe_json_text relies
// on catching this.
void compact_into(const Json& v, std::string& out, std::size_t depth) {
    if (depth > 512) throw std::runtime_error("value nests too deeply");
    switch (v.type()) {
    case Json::value_t::array: {
        out += "[";
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            compact_into(item, out, depth + 1);
        }
        out += "]";
        return;
    }
    case Json::value_t::object: {
        out += "{";
        bool first = true;
        for (const auto& [k, item] : v.items()) {
            if (!first) out += ", ";
            first = false;
            // Each key is serialized as a one-string JSON value so it gets JSON escaping. The
            // replace handler turns invalid UTF-8 into the replacement character instead of
            // throwing.
            out += Json(k).dump(-1, ' ', false, Json::error_handler_t::replace);
            out += ": ";
            compact_into(item, out, depth + 1);
        }
        out += "}";
        return;
    }
    case Json::value_t::number_float: {
        double d = v.get<double>();
        // NaN and infinities become the quoted strings "nan", "inf" or "-inf" that format_double
        // gives.
        if (!std::isfinite(d)) {
            // JSON cannot hold these; write their text form as a string.
            out += Json(format_double(d)).dump();
            return;
        }
        out += v.dump();
        return;
    }
    case Json::value_t::discarded:
        out += "null";
        return;
    case Json::value_t::binary:
        out += "\"\"";
        return;
    default:
        out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
    }
}

} // namespace

// Zero, NaN and infinities are handled up front because the digit split below needs a nonzero
// finite value.
std::string format_double(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
    char buf[64];
    // The shortest round-trip digits in scientific form are split into a digit string and a
    // decimal exponent and then laid out again; 123.0 gives "1.23e+02", digits "123" and exp 2.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci: [-]d[.ddd]e[+-]XX
    bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp = std::stoi(sci.substr(epos + 1));
    std::string digits;
    for (char c : mant)
        if (c != '.') digits.push_back(c);
    std::string out;
    // Exponents below -4, or 16 and above, stay scientific with at least two exponent digits: 1e16
    // gives "1e+16" and 1.5e-5 gives "1.5e-05".
    if (exp < -4 || exp >= 16) {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char eb[16];
        std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        out += eb;
    } else if (exp < 0) {
        // A small negative exponent pads with zeros after the point: 0.0001 is "1e-04", exp -4, so
        // the result is "0." plus three zeros plus "1".
        out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else {
        // With exp >= 0 the first exp+1 digits form the integer part. 123.0 has digits "123" and
        // int_len 3, so it becomes "123.0"; 1.5 has digits "15" and int_len 1, so it becomes
        // "1.5".
        auto int_len = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= int_len) {
            out = digits + std::string(int_len - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, int_len) + "." + digits.substr(int_len);
        }
    }
    return neg ? "-" + out : out;
}

std::string text_form(const Json& value) {
    std::string out;
    text_form_into(value, out, false, 0);
    return out;
}

std::string literal_form(const Json& value) {
    std::string out;
    text_form_into(value, out, true, 0);
    return out;
}

// Counts every byte that is not a 10xxxxxx continuation byte, so a stray malformed lead byte also
// counts as one code point.
std::size_t cp_len(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Stops at the lead byte of code point n, so the cut never splits a sequence; an n beyond the
// length returns the whole text.
std::string cp_prefix(std::string_view text, std::size_t n) {
    std::size_t count = 0, i = 0;
    for (; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == n) break;
            ++count;
        }
    }
    return std::string(text.substr(0, i));
}

std::string cp_suffix(std::string_view text, std::size_t n) {
    std::size_t total = cp_len(text);
    // When n covers the whole length the text comes back unchanged; otherwise the first total-n
    // code points are skipped.
    if (total <= n) return std::string(text);
    std::size_t skip = total - n, count = 0, i = 0;
    for (; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == skip) break;
            ++count;
        }
    }
    return std::string(text.substr(i));
}

// The limit counts code points, and the marker is added after the cut, so the result can be longer
// than `limit` by the marker's length.
std::string short_text(std::string_view text, std::size_t limit) {
    if (cp_len(text) <= limit) return std::string(text);
    return cp_prefix(text, limit) + std::string(kTruncatedMark);
}

// A string is shortened as its raw content; any other value goes through the unquoted text form
// first.
std::string short_text(const Json& value, std::size_t limit) {
    if (value.is_string()) return short_text(std::string_view(value.get_ref<const std::string&>()), limit);
    return short_text(std::string_view(text_form(value)), limit);
}

std::string compact_json(const Json& value) {
    std::string out;
    compact_into(value, out, 0);
    return out;
}

std::string safe_json_text(const Json& value, std::size_t limit) {
    std::string text;
    try {
        text = compact_json(value);
    } catch (const std::exception&) {
        // Reached only when compact_json throws, as on nesting past 512 levels. The value is then
        // shortened in its text form, which caps depth instead of throwing.
        return short_text(value, limit);
    }
    return short_text(std::string_view(text), limit);
}

// Scalars, strings and numbers included, become null; objects and arrays are returned as they are.
Json action_data(const Json& value) {
    if (value.is_object() || value.is_array()) return value;
    return nullptr;
}

// Scans left to right. A "{" opens a placeholder only when a later "}" exists and the name between
// them is one of the pairs; if a name appears more than once, the first pair wins.
std::string render_prompt_template(std::string_view tpl,
                                   const std::vector<std::pair<std::string, Json>>& values) {
    std::string out;
    out.reserve(tpl.size());
    std::size_t i = 0;
    while (i < tpl.size()) {
        if (tpl[i] == '{') {
            auto close = tpl.find('}', i + 1);
            // An unknown name or an unclosed brace falls through, the "{" is copied as plain text
            // and scanning goes on at the next byte, so "{x}" with no x stays "{x}".
            if (close != std::string_view::npos) {
                std::string_view name = tpl.substr(i + 1, close - i - 1);
                const Json* found = nullptr;
                for (const auto& [k, v] : values)
                    if (k == name) {
                        found = &v;
                        break;
                    }
                if (found) {
                    out += text_form(*found);
                    i = close + 1;
                    continue;
                }
            }
        }
        out.push_back(tpl[i]);
        ++i;
    }
    return out;
}

// Malformed bytes are dropped one at a time, since decode_one skips one byte on each failure.
std::u32string to_u32(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    char32_t cp;
    while (i < text.size())
        if (decode_one(text, i, cp)) out.push_back(cp);
    return out;
}

std::string from_u32(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text)
        append_utf8(out, c);
    return out;
}

// Valid input is copied as it is. Otherwise each undecodable byte is dropped and valid sequences
// are re-encoded unchanged.
std::string sanitize_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    char32_t cp;
    while (i < bytes.size())
        if (decode_one(bytes, i, cp)) append_utf8(out, cp);
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    char32_t cp;
    while (i < bytes.size()) {
        // ASCII bytes are skipped without calling the decoder, and the first malformed sequence
        // ends the check.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        if (!decode_one(bytes, i, cp)) return false;
    }
    return true;
}

// Only A to Z change, so non-ASCII bytes pass through and UTF-8 text stays valid.
std::string to_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string to_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Works on code points, so multi-byte spaces such as U+3000 are removed too; a malformed byte at
// either end stops the trim on that side.
std::string trim(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    // Leading white space.
    while (begin < end) {
        std::size_t j = begin;
        char32_t cp;
        if (!decode_one(text, j, cp) || !is_py_space(cp)) break;
        begin = j;
    }
    // Trailing white space: step back to the start of the last code point.
    while (end > begin) {
        // Walks back over continuation bytes, then requires the decoded sequence to end exactly at
        // `end`; a stray continuation byte or a truncated sequence stops the trim.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t j = start;
        char32_t cp;
        if (!decode_one(text, j, cp) || j != end || !is_py_space(cp)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

// Compares the first prefix.size() bytes after ASCII lowering; an empty prefix always matches.
bool starts_with_icase(std::string_view text, std::string_view prefix) {
    if (prefix.size() > text.size()) return false;
    return to_lower(text.substr(0, prefix.size())) == to_lower(prefix);
}

// An empty needle is found in any text, empty text included.
bool contains_icase(std::string_view text, std::string_view needle) {
    return to_lower(text).find(to_lower(needle)) != std::string::npos;
}

// Every separator starts a new part, so "a,,b" gives three parts and empty text gives one empty
// part.
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            break;
        }
        out.emplace_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // An empty `from` would match at every position, so the text is returned unchanged.
    if (from.empty()) return text;
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // The search resumes after the inserted text, so a `to` that contains `from` is not
        // replaced again and the loop ends.
        pos += to.size();
    }
    return text;
}

namespace {
bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_letter_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
} // namespace

// An empty term never matches. Each occurrence is tested in turn, and after a rejected one the
// search moves on by one byte, so overlapping occurrences are tried too.
bool contains_term(std::string_view text, std::string_view term) {
    if (term.empty()) return false;
    const auto first = static_cast<unsigned char>(term.front());
    const auto last = static_cast<unsigned char>(term.back());
    for (std::size_t pos = text.find(term); pos != std::string_view::npos; pos = text.find(term, pos + 1)) {
        // The left boundary is checked only when the term starts with a word byte, so "fix" at the
        // end of "prefix" is skipped.
        if (is_word_byte(first) && pos > 0 && is_word_byte(static_cast<unsigned char>(text[pos - 1])))
            continue;
        std::size_t end = pos + term.size();
        // A term that ends in a non-word byte, or that reaches the end of the text, needs no right
        // boundary.
        if (!is_word_byte(last) || end >= text.size()) return true;
        const auto next = static_cast<unsigned char>(text[end]);
        if (!is_word_byte(next)) return true;
        // After a final letter, one extra "s" followed by a non-word byte or the end is accepted:
        // "file" matches in "files," but not in "filesystem".
        if (is_letter_byte(last) && next == 's' &&
            (end + 1 >= text.size() || !is_word_byte(static_cast<unsigned char>(text[end + 1]))))
            return true;
    }
    return false;
}

namespace {

// Bytes that end a location token: ASCII blanks, quotes, brackets and commas, and every non-ASCII byte
// (a path written inside Chinese text ends where the Chinese begins).
bool ends_location_token(unsigned char c) {
    return c >= 0x80 || c <= 0x20 || c == '"' || c == '\'' || c == '`' || c == '(' || c == ')' || c == '[' ||
           c == ']' || c == '{' || c == '}' || c == '<' || c == '>' || c == ',' || c == ';' || c == '|';
}

bool is_alnum_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The extension of a file name ("notes.txt" -> "txt"): 2 to 8 letters and digits, at least one letter,
// after a dot that does not start the name; else empty.
std::string_view file_extension(std::string_view token) {
    // rfind takes the last dot, so "archive.tar.gz" gives "gz". A dot at the start or right after
    // a folder separator, as in ".bashrc" or "dir/.env", gives no extension.
    const std::size_t dot = token.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || token[dot - 1] == '/' || token[dot - 1] == '\\')
        return {};
    std::string_view ext = token.substr(dot + 1);
    if (ext.size() < 2 || ext.size() > 8) return {};
    bool letter = false;
    for (char c : ext) {
        if (!is_alnum_byte(static_cast<unsigned char>(c))) return {};
        letter = letter || is_letter_byte(static_cast<unsigned char>(c));
    }
    return letter ? ext : std::string_view();
}

// A folder separator with a name on both sides: "a/b", "~/x", "/etc/hosts", "C:\\x" (not "/help").
bool has_folder_step(std::string_view token) {
    // Separators at the first and last byte are never checked and doubled separators do not count,
    // so "/help" and "a//" give false while "/etc/hosts" gives true at its second slash.
    for (std::size_t i = 1; i + 1 < token.size(); ++i)
        if ((token[i] == '/' || token[i] == '\\') && token[i - 1] != '/' && token[i - 1] != '\\' &&
            token[i + 1] != '/' && token[i + 1] != '\\')
            return true;
    return false;
}

} // namespace

// Bytes that end a token are copied one by one, and each run between them is handled as a whole: a
// URL becomes one space, a file name becomes its extension between spaces, any other path becomes
// one space, and other tokens are kept.
std::string request_words(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (ends_location_token(static_cast<unsigned char>(text[i]))) {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && !ends_location_token(static_cast<unsigned char>(text[j])))
            ++j;
        std::string_view token = text.substr(i, j - i);
        i = j;
        // Sentence punctuation after a path is not part of it.
        std::size_t keep = token.size();
        // Trailing ".:!?" are held back and added after the replacement, so "notes.txt." becomes "
        // txt " followed by ".".
        while (keep > 0 && std::string_view(".:!?").find(token[keep - 1]) != std::string_view::npos)
            --keep;
        const std::string_view core = token.substr(0, keep);
        const std::string low = to_lower(core);
        if (low.find("://") != std::string::npos || low.starts_with("www.")) {
            out += ' ';
        } else if (std::string_view ext = file_extension(core); !ext.empty()) {
            out += ' ';
            out += ext;
            out += ' ';
        } else if (has_folder_step(core)) {
            out += ' ';
        } else {
            out += core;
        }
        out += token.substr(keep);
    }
    return out;
}

// Picks one to four bytes by the code point's range (below 0x80, 0x800 or 0x10000, else four);
// U+00E9 gives C3 A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Works byte by byte, so multi-byte UTF-8 sequences are copied untouched and only the ASCII cases
// below are rewritten.
std::string python_string_escape(std::string_view text, PythonEscape set) {
    const bool everything = set == PythonEscape::everything;
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\'':
            out += "\\'";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '"':
            out += everything ? "\\\"" : "\"";
            break;
        default:
            // In `everything` mode the other control bytes and DEL become \x with two lowercase
            // hex digits, so byte 0x01 becomes \x01.
            if (everything && (u < 0x20 || u == 0x7F)) {
                static constexpr char kHex[] = "0123456789abcdef";
                out += "\\x";
                out += kHex[u >> 4];
                out += kHex[u & 0x0F];
            } else {
                out += c;
            }
        }
    }
    return out;
}

} // namespace dz
