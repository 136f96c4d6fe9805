/*
 * Converts between argument vectors and single-line text: display_command_line quotes each
 * argument for showing, and split_command_words cuts a typed line back into words. The two
 * functions are independent of each other and keep no state.
 */
#include "exec/command_line.hpp"

namespace dz::exec {

std::string display_command_line(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& arg : argv) {
        if (!out.empty()) out.push_back(' ');
        const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
        if (quote) out.push_back('"');
        std::size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                // Back-slashes are only counted until the next character decides how many to
                // write. Before a quote they are doubled so the escaped quote survives; the
                // argument a\" with one back-slash is shown as a\\\".
                out.append(backslashes * 2, '\\');
                out.append("\\\"");
            } else {
                out.append(backslashes, '\\');
                out.push_back(c);
            }
            backslashes = 0;
        }
        // Trailing back-slashes are doubled only when a closing quote follows, so they cannot
        // escape that quote.
        out.append(backslashes * (quote ? 2 : 1), '\\');
        if (quote) out.push_back('"');
    }
    return out;
}

std::vector<std::string> split_command_words(std::string_view text) {
    std::vector<std::string> words;
    std::string cur;
    bool in_word = false;
    char quote = 0;
    for (char c : text) {
        // Inside a quote every character is literal, blanks and the other quote sign included,
        // until the same sign closes it. An unclosed quote runs to the end of the text.
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                cur.push_back(c);
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            // A quote starts a word even with nothing inside it, so "" yields one empty word.
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (in_word) words.push_back(std::move(cur));
            cur.clear();
            in_word = false;
        } else {
            cur.push_back(c);
            in_word = true;
        }
    }
    if (in_word) words.push_back(std::move(cur));
    return words;
}

} // namespace dz::exec
