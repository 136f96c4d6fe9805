/*
 * Tracks where a shell or Python template stands lexically, then renders a JSON value so it fits
 * at that position. advance consumes the text before an insertion point and keeps quote, escape,
 * comment and f-string state across calls. place reads that state without changing it, so the text
 * preceding each value must be fed first. The shell scanner refuses values it cannot place
 * unchanged. The Python scanner always yields escaped text or a literal.
 */
#include "actions/workflow/code_splice.hpp"

#include "actions/normalize/python_literal.hpp"
#include "core/text.hpp"

namespace dz::actions {

namespace {

// Bytes below 0x20 and DEL count as control characters.
bool is_control(char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

// Bytes of 0x80 and above count as word characters, so a word ends only at ASCII punctuation or
// space.
bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

} // namespace

// Inside single quotes nothing escapes and only a quote ends the span. Elsewhere a back-slash
// escapes the next character.
void ShellSpliceScanner::advance(std::string_view text) {
    for (char c : text) {
        if (kind_ == Kind::single) {
            if (c == '\'') kind_ = Kind::bare;
        } else if (escaped_) {
            escaped_ = false;
        } else if (c == '\\') {
            escaped_ = true;
        } else if (kind_ == Kind::dbl) {
            if (c == '"') kind_ = Kind::bare;
        } else if (c == '\'') {
            kind_ = Kind::single;
        } else if (c == '"') {
            kind_ = Kind::dbl;
        }
    }
}

std::optional<std::string> ShellSpliceScanner::place(const Json& value) const {
    // Characters the shell would split, expand, glob or quote on when unquoted.
    constexpr std::string_view bare_unsafe = " \t|&;()<>`$\\\"'*?[]{}~#!";
    std::string piece = text_form(value);
    // An empty value unquoted would vanish as an argument, so it is refused. Inside quotes it
    // stays an empty string.
    if (piece.empty() && kind_ == Kind::bare) return std::nullopt;
    for (char c : piece) {
        bool refused = false;
        if (kind_ == Kind::single)
            refused = c == '\'' || (is_control(c) && c != '\t');
        else if (kind_ == Kind::dbl)
            refused =
                c == '"' || c == '$' || c == '`' || c == '\\' || c == '!' || (is_control(c) && c != '\t');
        else
            refused = is_control(c) || bare_unsafe.find(c) != std::string_view::npos;
        // For example, "a b" is refused unquoted but placed inside double quotes. A tab passes
        // inside quotes only.
        if (refused) return std::nullopt;
    }
    return piece;
}

// A '{' in an f-string pushes the enclosing string onto outer_ with brace depth 1 and scans the
// field as code. The '}' that brings the depth to zero restores that string.
void PythonSpliceScanner::advance(std::string_view text) {
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        const char next = i + 1 < n ? text[i + 1] : '\0';
        switch (kind_) {
        case Kind::comment:
            if (c == '\n') kind_ = Kind::code;
            break;
        case Kind::string:
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true; // raw strings too: the back-slash still keeps the quote from ending them
            } else if (c == str_.quote) {
                if (!str_.triple) {
                    kind_ = Kind::code;
                } else if (next == c && i + 2 < n && text[i + 2] == c) {
                    i += 2;
                    kind_ = Kind::code;
                }
            } else if (str_.fstring && (c == '{' || c == '}')) {
                if (next == c) {
                    ++i; // a doubled brace is a literal brace
                } else if (c == '{') {
                    outer_.push_back(str_);
                    field_depth_.push_back(1);
                    kind_ = Kind::code;
                    prefix_.clear();
                }
            } else if (c == '\n' && !str_.triple) {
                kind_ = Kind::code; // an unterminated literal ends at the line
            }
            break;
        case Kind::code:
            if (!field_depth_.empty() && (c == '{' || c == '}')) {
                if (c == '{') {
                    ++field_depth_.back();
                } else if (--field_depth_.back() == 0) {
                    str_ = outer_.back();
                    outer_.pop_back();
                    field_depth_.pop_back();
                    kind_ = Kind::string;
                    escaped_ = false;
                }
                prefix_.clear();
            } else if (c == '#') {
                kind_ = Kind::comment;
                prefix_.clear();
            } else if (c == '\'' || c == '"') {
                std::string p = to_lower(prefix_);
                // Only a word of at most two letters from r, b, u, f counts as a prefix. rb'x' is
                // raw and f'x' is an f-string, but name'x' is neither.
                bool is_prefix = p.size() <= 2 && p.find_first_not_of("rbuf") == std::string::npos;
                str_ = Str{c, false, is_prefix && p.find('r') != std::string::npos,
                           is_prefix && p.find('f') != std::string::npos};
                if (next == c && i + 2 < n && text[i + 2] == c) {
                    str_.triple = true;
                    i += 2;
                }
                kind_ = Kind::string;
                escaped_ = false;
                prefix_.clear();
            } else if (is_word_char(c)) {
                prefix_ += c;
            } else {
                prefix_.clear();
            }
            break;
        }
    }
}

std::string PythonSpliceScanner::place(const Json& value) const {
    switch (kind_) {
    case Kind::code:
        // In code the value becomes a whole literal.
        return python_literal_of(value);
    case Kind::comment:
        // In a comment the text is escaped, so a line break in the value cannot end the comment.
        return python_string_escape(text_form(value));
    case Kind::string:
        break;
    }
    // Inside a string, texts are escaped without quotes; other values become literals.
    std::string piece = value.is_string() ? python_string_escape(value.get_ref<const std::string&>())
                                          : python_literal_of(value);
    if (str_.fstring) {
        // Braces are doubled so a value such as "{a}" stays literal text, "{{a}}", in an f-string.
        piece = replace_all(std::move(piece), "{", "{{");
        piece = replace_all(std::move(piece), "}", "}}");
    }
    return piece;
}

} // namespace dz::actions
