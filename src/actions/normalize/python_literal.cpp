/*
 * Parses text written as a Python literal (dicts, lists, tuples, strings with prefixes and
 * escapes, numbers, True, False, None) into Json, and writes Json back as Python literal text.
 * parse_python_literal builds a single-use Parser over the text and calls parse_document. That
 * reads one value by recursive descent, then fails unless only whitespace follows. Tuples become
 * arrays and dict keys become strings. A syntax error, or nesting past max_depth, gives nullopt
 * rather than a partial value. python_literal_of walks a Json value and emits single-quoted
 * strings through python_string_escape.
 */
#include "actions/normalize/python_literal.hpp"

#include "core/text.hpp"
#include "core/text_escape.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace dz::actions {

namespace {

// Any base other than 2, 8 or 16 is treated as decimal.
bool is_digit(char c, int base) {
    if (base == 2) return c == '0' || c == '1';
    if (base == 8) return c >= '0' && c <= '7';
    if (base == 16) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    return c >= '0' && c <= '9';
}

// Bytes of 0x80 or above count as identifier characters, so a non-ASCII word is read as one word
// and then refused, instead of being split.
bool is_ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// On success each reading method leaves pos_ just past what it read. Keeping pos_ and
// high_surrogate_ as members means one Parser serves exactly one parse.
class Parser {
  public:
    Parser(std::string_view text, std::size_t max_depth) : s_(text), max_depth_(max_depth) {}

    // Trailing whitespace is allowed, but any other leftover text rejects the whole document.
    std::optional<Json> parse_document() {
        auto v = value(0);
        if (!v) return std::nullopt;
        skip_ws();
        if (pos_ != s_.size()) return std::nullopt;
        return v;
    }

  private:
    std::string_view s_;
    std::size_t pos_ = 0;
    // The top-level value is depth 0 and each nested value adds one. With max_depth 1, "[1]"
    // parses but "[[1]]" fails when its 1 is reached at depth 2.
    std::size_t max_depth_;
    // A pending surrogate half from a \u escape, joined with the next one when it completes a pair.
    char32_t high_surrogate_ = 0;

    bool at_end() const { return pos_ >= s_.size(); }
    char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

    // A backslash followed by LF, CR or CRLF is skipped like whitespace, as a Python line
    // continuation.
    void skip_ws() {
        while (!at_end()) {
            char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++pos_;
            } else if (c == '\\' && (peek(1) == '\n' || peek(1) == '\r')) {
                bool cr = peek(1) == '\r'; // explicit line joining
                pos_ += 2;
                if (cr && peek() == '\n') ++pos_;
            } else {
                break;
            }
        }
    }

    // Whitespace is skipped before the separator, so blanks may stand around commas, colons and
    // brackets.
    bool consume(char c) {
        skip_ws();
        if (peek() != c) return false;
        ++pos_;
        return true;
    }

    std::optional<Json> value(std::size_t depth) {
        if (depth > max_depth_) return std::nullopt;
        skip_ws();
        if (at_end()) return std::nullopt;
        char c = peek();
        if (c == '{') return dict(depth);
        if (c == '[') return sequence(depth, ']');
        if (c == '(') return tuple(depth);
        // A leading '.' or sign also starts a number, as in ".5" or "-3".
        if (c == '\'' || c == '"') return strings();
        if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) return signed_number();
        if (is_ident_char(c)) {
            std::size_t start = pos_;
            while (!at_end() && is_ident_char(peek()))
                ++pos_;
            std::string_view word = s_.substr(start, pos_ - start);
            // String prefixes: r, u (either case); bytes and f-strings are not literals of this notation.
            if ((word == "r" || word == "R" || word == "u" || word == "U") &&
                (peek() == '\'' || peek() == '"')) {
                // Rewinds to the prefix letter so strings() reads the prefix and decides raw mode
                // itself.
                pos_ = start;
                return strings();
            }
            // Only these capitalized spellings are accepted; "true" or "null" fail.
            if (word == "True") return Json(true);
            if (word == "False") return Json(false);
            if (word == "None") return Json(nullptr);
            return std::nullopt;
        }
        return std::nullopt;
    }

    // Scalar keys become text: True gives "true", None gives "null", floats go through
    // format_double and integers through dump, so {1: 'a'} gives {"1": "a"}.
    std::optional<Json> dict(std::size_t depth) {
        ++pos_; // '{'
        Json obj = Json::object();
        if (consume('}')) return obj;
        while (true) {
            auto key = value(depth + 1);
            if (!key) return std::nullopt;
            // A colon must follow each key; "{1, 2}" fails here.
            if (!consume(':')) return std::nullopt; // a set literal, or garbage
            auto val = value(depth + 1);
            if (!val) return std::nullopt;
            std::string k;
            if (key->is_string()) {
                k = key->get<std::string>();
            } else if (key->is_boolean()) {
                k = key->get<bool>() ? "true" : "false";
            } else if (key->is_null()) {
                k = "null";
            } else if (key->is_number_float()) {
                k = format_double(key->get<double>());
            } else if (key->is_number()) {
                k = key->dump();
            } else {
                return std::nullopt; // lists and dicts cannot be keys
            }
            obj[k] = std::move(*val); // like a dict: a repeated key keeps its first place, last value
            // A trailing comma before the closing brace is accepted: "{'a': 1,}" parses.
            if (consume(',')) {
                if (consume('}')) return obj;
                continue;
            }
            if (consume('}')) return obj;
            return std::nullopt;
        }
    }

    // Shared by lists and tuples; close is the character that ends the sequence. A trailing comma
    // is allowed, as in "[1, 2,]".
    std::optional<Json> sequence(std::size_t depth, char close) {
        ++pos_; // '[' or '('
        Json arr = Json::array();
        if (consume(close)) return arr;
        while (true) {
            auto v = value(depth + 1);
            if (!v) return std::nullopt;
            arr.push_back(std::move(*v));
            if (consume(',')) {
                if (consume(close)) return arr;
                continue;
            }
            if (consume(close)) return arr;
            return std::nullopt;
        }
    }

    // "()" gives an empty array and "(1)" gives just 1. "(1,)" and "(1, 2)" rewind to the '(' and
    // are read again as a sequence, so the first value is parsed twice.
    std::optional<Json> tuple(std::size_t depth) {
        std::size_t start = pos_;
        ++pos_;
        if (consume(')')) return Json::array();
        auto first = value(depth + 1);
        if (!first) return std::nullopt;
        if (consume(')')) return first; // parentheses around one value are grouping, not a tuple
        pos_ = start;
        return sequence(depth, ')');
    }

    // Reads adjacent literals and joins them, so "'a' \"b\"" gives "ab". A prefix letter not
    // followed by a quote ends the run with pos_ rewound to that letter.
    std::optional<Json> strings() {
        std::string out;
        bool any = false;
        while (true) {
            skip_ws();
            std::size_t save = pos_;
            bool raw = false;
            char c = peek();
            if (c == 'r' || c == 'R' || c == 'u' || c == 'U') {
                raw = (c == 'r' || c == 'R');
                ++pos_;
            }
            c = peek();
            if (c != '\'' && c != '"') {
                pos_ = save;
                break;
            }
            if (!one_string(out, raw)) return std::nullopt;
            any = true;
        }
        if (!any) return std::nullopt;
        if (high_surrogate_) {
            append_utf8(out, 0xFFFD);
            high_surrogate_ = 0;
        }
        return Json(std::move(out));
    }

    void put(std::string& out, char32_t cp) {
        if (high_surrogate_) {
            char32_t hi = high_surrogate_;
            high_surrogate_ = 0;
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((hi - 0xD800) << 10) + (cp - 0xDC00));
                return;
            }
            append_utf8(out, 0xFFFD);
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            high_surrogate_ = cp;
            return;
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) cp = 0xFFFD;
        append_utf8(out, cp);
    }

    // Literal bytes break any surrogate pair, so a pending high half is first written as U+FFFD.
    void put_raw(std::string& out, std::string_view bytes) {
        if (high_surrogate_) {
            append_utf8(out, 0xFFFD);
            high_surrogate_ = 0;
        }
        out += bytes;
    }

    // Exactly `digits` hex digits must follow. Fewer digits, or a value past 0x10FFFF (possible
    // only with \U), fails the whole parse.
    bool hex_escape(std::string& out, int digits) {
        if (pos_ + digits > s_.size()) return false;
        char32_t cp = 0;
        for (int i = 0; i < digits; ++i) {
            char h = s_[pos_ + i];
            if (!is_digit(h, 16)) return false;
            cp = cp * 16 + static_cast<char32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        pos_ += digits;
        if (cp > 0x10FFFF) return false;
        put(out, cp);
        return true;
    }

    // Reads one literal from its opening quote, single or tripled, appending to out. Returns false
    // on unterminated text or on a line break inside a non-triple string.
    bool one_string(std::string& out, bool raw) {
        char q = peek();
        bool triple = peek(1) == q && peek(2) == q;
        pos_ += triple ? 3 : 1;
        while (true) {
            if (at_end()) return false;
            char c = s_[pos_];
            if (c == q) {
                if (!triple) {
                    ++pos_;
                    return true;
                }
                if (peek(1) == q && peek(2) == q) {
                    pos_ += 3;
                    return true;
                }
                // Inside a triple-quoted string a quote not followed by two more is ordinary text.
                put_raw(out, std::string_view(&s_[pos_], 1));
                ++pos_;
                continue;
            }
            if ((c == '\n' || c == '\r') && !triple) return false;
            if (c != '\\') {
                std::size_t start = pos_;
                // Copies a run of plain bytes in one step, stopping at the quote, a backslash, or
                // (non-triple) a line break.
                while (!at_end() && s_[pos_] != q && s_[pos_] != '\\' &&
                       (triple || (s_[pos_] != '\n' && s_[pos_] != '\r')))
                    ++pos_;
                put_raw(out, s_.substr(start, pos_ - start));
                continue;
            }
            // Back-slash.
            if (pos_ + 1 >= s_.size()) return false;
            char e = s_[pos_ + 1];
            if (raw) {
                // In raw strings the back-slash stays and only keeps the next character from ending the text.
                put_raw(out, s_.substr(pos_, 2));
                pos_ += 2;
                continue;
            }
            pos_ += 2;
            switch (e) {
            // Backslash-newline inside a string is a continuation and adds nothing.
            case '\n':
                break;
            case '\r':
                if (peek() == '\n') ++pos_;
                break;
            case '\\':
                put(out, '\\');
                break;
            case '\'':
                put(out, '\'');
                break;
            case '"':
                put(out, '"');
                break;
            case 'a':
                put(out, 0x07);
                break;
            case 'b':
                put(out, 0x08);
                break;
            case 'f':
                put(out, 0x0C);
                break;
            case 'n':
                put(out, '\n');
                break;
            case 'r':
                put(out, '\r');
                break;
            case 't':
                put(out, '\t');
                break;
            case 'v':
                put(out, 0x0B);
                break;
            case 'x':
                if (!hex_escape(out, 2)) return false;
                break;
            case 'u':
                if (!hex_escape(out, 4)) return false;
                break;
            case 'U':
                if (!hex_escape(out, 8)) return false;
                break;
            case 'N':
                return false; // named characters need the Unicode name table
            default:
                // Octal escapes take one to three digits: "\101" gives 65 ('A'). In "\18" only
                // "\1" is the escape and '8' is ordinary text.
                if (e >= '0' && e <= '7') {
                    char32_t cp = static_cast<char32_t>(e - '0');
                    for (int i = 0; i < 2 && peek() >= '0' && peek() <= '7'; ++i)
                        cp = cp * 8 + (s_[pos_++] - '0');
                    put(out, cp);
                } else {
                    put_raw(out, s_.substr(pos_ - 2, 2)); // unknown escapes keep their back-slash
                }
            }
        }
    }

    // Digits of one base with single underscores between digits; answers them without underscores.
    std::optional<std::string> digit_run(int base, bool allow_empty) {
        std::string digits;
        bool last_underscore = false;
        while (!at_end()) {
            char c = peek();
            if (is_digit(c, base)) {
                digits += c;
                last_underscore = false;
            } else if (c == '_' && !digits.empty() && !last_underscore && is_digit(peek(1), base)) {
                last_underscore = true;
            } else {
                break;
            }
            ++pos_;
        }
        // allow_empty lets the whole part of ".5" and the fraction of "1." be empty.
        if (digits.empty() && !allow_empty) return std::nullopt;
        return digits;
    }

    // Whitespace may follow the sign, so "- 5" reads as -5.
    std::optional<Json> signed_number() {
        bool negative = false;
        if (peek() == '+' || peek() == '-') {
            negative = peek() == '-';
            ++pos_;
            skip_ws();
        }
        auto n = unsigned_number();
        if (!n) return std::nullopt;
        if (!negative) return n;
        if (n->is_number_float()) return Json(-n->get<double>());
        if (n->is_number_unsigned()) {
            std::uint64_t u = n->get<std::uint64_t>();
            // Negated unsigned values up to 2^63 fit int64, with 2^63 giving INT64_MIN. Larger
            // ones become a negative double.
            if (u <= static_cast<std::uint64_t>(INT64_MAX) + 1) return Json(static_cast<std::int64_t>(0 - u));
            return Json(-static_cast<double>(u));
        }
        return Json(-n->get<std::int64_t>());
    }

    // Accumulates in uint64, checking for overflow before each step. The result is int64 up to
    // INT64_MAX and uint64 above it. On overflow the digits are re-read as a double: decimal 2^64
    // gives about 1.8446744073709552e19.
    static std::optional<Json> integer_of(const std::string& digits, int base) {
        std::uint64_t v = 0;
        bool overflow = false;
        for (char c : digits) {
            unsigned d =
                c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
            if (v > (UINT64_MAX - d) / static_cast<unsigned>(base)) {
                overflow = true;
                break;
            }
            v = v * static_cast<unsigned>(base) + d;
        }
        if (overflow) {
            double dv = 0;
            for (char c : digits)
                dv = dv * base + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
            // A digit run too long even for a double fails instead of producing infinity.
            if (!std::isfinite(dv)) return std::nullopt;
            return Json(dv);
        }
        if (v <= static_cast<std::uint64_t>(INT64_MAX)) return Json(static_cast<std::int64_t>(v));
        return Json(v);
    }

    std::optional<Json> unsigned_number() {
        if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X' || peek(1) == 'o' || peek(1) == 'O' ||
                              peek(1) == 'b' || peek(1) == 'B')) {
            // OR-ing 0x20 lowercases the prefix letter, so 'X', 'O' and 'B' work too.
            char p = static_cast<char>(peek(1) | 0x20);
            int base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
            pos_ += 2;
            // One underscore may directly follow the prefix, as in "0x_ff".
            if (peek() == '_') ++pos_;
            auto digits = digit_run(base, false);
            // A letter or out-of-base digit right after the digits fails, as in "0x1g" or "0b12".
            if (!digits || (!at_end() && is_ident_char(peek()))) return std::nullopt;
            return integer_of(*digits, base);
        }
        auto whole = digit_run(10, true);
        if (!whole) return std::nullopt;
        bool is_float = false;
        std::string text = *whole;
        if (peek() == '.') {
            ++pos_;
            auto frac = digit_run(10, true);
            // A lone "." fails, while "1." and ".5" are floats.
            if (!frac || (whole->empty() && frac->empty())) return std::nullopt;
            text += "." + *frac;
            is_float = true;
        } else if (whole->empty()) {
            return std::nullopt;
        }
        if (peek() == 'e' || peek() == 'E') {
            std::size_t save = pos_;
            // An 'e' with no digits after it, as in "1e" or "1e+", fails the whole number.
            ++pos_;
            std::string exp = "e";
            if (peek() == '+' || peek() == '-') exp += s_[pos_++];
            auto digits = digit_run(10, false);
            if (!digits) {
                pos_ = save;
                return std::nullopt;
            }
            text += exp + *digits;
            is_float = true;
        }
        if (!at_end() && (is_ident_char(peek()) || peek() == '.')) return std::nullopt; // 1j, 1x, 1..2
        if (!is_float) {
            // Python refuses leading zeros on non-zero decimals ("007").
            if (text.size() > 1 && text[0] == '0' && text.find_first_not_of('0') != std::string::npos)
                return std::nullopt;
            // All-zero runs such as "000" pass the leading-zero check and parse as 0.
            return integer_of(text, 10);
        }
        if (text[0] == '.') text.insert(text.begin(), '0');
        double d = std::strtod(text.c_str(), nullptr);
        if (!std::isfinite(d)) return std::nullopt; // JSON cannot hold inf
        return Json(d);
    }
};

} // namespace

std::optional<Json> parse_python_literal(std::string_view text, std::size_t max_depth) {
    Parser p(text, max_depth);
    return p.parse_document();
}

std::string python_string_escape(std::string_view text) {
    return dz::python_string_escape(text, PythonEscape::everything);
}

// Strings and object keys are single-quoted, and items are separated by ", ". {"a":[1,"x"]}
// becomes {'a': [1, 'x']}.
std::string python_literal_of(const Json& value) {
    if (value.is_string()) return "'" + python_string_escape(value.get<std::string>()) + "'";
    if (value.is_array()) {
        std::string out = "[";
        bool first = true;
        for (const auto& v : value) {
            if (!first) out += ", ";
            first = false;
            out += python_literal_of(v);
        }
        return out + "]";
    }
    if (value.is_object()) {
        std::string out = "{";
        bool first = true;
        for (const auto& [k, v] : value.items()) {
            if (!first) out += ", ";
            first = false;
            out += "'" + python_string_escape(k) + "': " + python_literal_of(v);
        }
        return out + "}";
    }
    return text_form(value); // numbers, True, False, None
}

} // namespace dz::actions
