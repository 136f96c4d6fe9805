// The parser of shell text into simple commands (see shell_syntax.hpp); the words themselves and their
// brace expansion are in shell_word.cpp.
#include "security/shell_syntax.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

namespace dz::security {

using Kind = ShellWord::Kind;

namespace {

// Limit on how deeply subshells, substitutions, backtick scripts and here-document bodies may
// nest. Past it the parser stops reading that text and sets both `complete = false` and
// `too_deep`, rather than going deeper.
constexpr int kMaxNesting = 64;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
// Characters that end an unquoted word.
bool is_meta(char c) {
    // `{`, `}` and `#` are not in this set. So "{" and "}" are read as ordinary words and only
    // then recognised as reserved words by `literal_plain`, and "a#b" stays one word.
    return is_blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' ||
           c == '>';
}
bool is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The one-letter escapes of $'...' and the characters they stand for.
constexpr std::pair<char, char> kAnsiEscapes[] = {
    {'a', '\a'}, {'b', '\b'}, {'e', '\x1b'}, {'E', '\x1b'}, {'f', '\f'}, {'n', '\n'}, {'r', '\r'},
    {'t', '\t'}, {'v', '\v'}, {'\\', '\\'},  {'\'', '\''},  {'"', '"'},  {'?', '?'}};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reserved words that open and close compound commands, and those that only separate their parts.
bool opens_compound(const ShellWord& w) {
    // In `simple()`, each of these pushes one entry onto the list's `groups` stack, recording
    // whether input is piped. Commands inside the body then inherit `stdin_piped` from it: "echo x
    // | { cat; }" marks `cat` as piped.
    for (const char* r : {"{", "if", "while", "until", "for", "select", "case"})
        if (w.literal_plain(r)) return true;
    return false;
}
// Each of these pops one `groups` entry in `simple()`. "esac" also pops the innermost `cases`
// entry.
bool closes_compound(const ShellWord& w) {
    for (const char* r : {"}", "fi", "done", "esac"})
        if (w.literal_plain(r)) return true;
    return false;
}
// Skipped when they lead a command, so the next word becomes the program. "if true; then rm x; fi"
// yields the commands "true" and "rm x" and nothing for "if", "then" or "fi".
bool is_connective(const ShellWord& w) {
    for (const char* r : {"!", "then", "else", "elif", "do", "coproc"})
        if (w.literal_plain(r)) return true;
    return false;
}

// NAME=, NAME+= or NAME[...]= at the start of an unquoted word.
bool is_assignment(const ShellWord& w) {
    // Only the first part is looked at, and it must be unquoted, so "\"A\"=1" is not an
    // assignment. For "arr[i]+=x" the scan reads "arr", jumps past ']', steps over '+' and finds
    // '='. A bare name without '=' gives false.
    if (w.parts.empty() || w.parts[0].kind != Kind::plain) return false;
    const std::string& t = w.parts[0].text;
    if (t.empty() || !is_name_start(t[0])) return false;
    std::size_t i = 1;
    while (i < t.size() && is_name_char(t[i]))
        ++i;
    if (i < t.size() && t[i] == '[') {
        std::size_t close = t.find(']', i);
        if (close == std::string::npos) return false;
        i = close + 1;
    }
    if (i < t.size() && t[i] == '+') ++i;
    return i < t.size() && t[i] == '=';
}

// Reads `s_` left to right with the cursor `i_`, appending every simple command found to the
// shared `out_`. Parsers for backtick text and here-document bodies are built on the same `out_`,
// so their commands land in the same list, and any of them can clear `complete`.
class Parser {
  public:
    // `out_` is held by reference and must outlive the parser; `nesting` is the depth of the
    // parser that creates this one (0 at the top).
    Parser(std::string_view text, ShellScript& out, int nesting) : s_(text), out_(out), nesting_(nesting) {}

    void script() {
        if (nesting_ > kMaxNesting) {
            out_.complete = false;
            out_.too_deep = true;
            return;
        }
        list(false, false);
        // A here-document operator still queued here had no line break after its command, so its
        // body was never read.
        if (!pending_.empty()) out_.complete = false;
    }

    // The body of an unquoted here-document: only its substitutions matter.
    void here_body() {
        // Words built here are thrown away. `dollar` and `backtick` are called only for their side
        // effect of appending the commands inside substitutions. A backslash skips the next
        // character, so "\$(x)" in a body is not a substitution.
        ShellWord scratch;
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '\\') {
                i_ += 2;
            } else if (c == '$') {
                dollar(scratch, true);
            } else if (c == '`') {
                backtick(scratch, true);
            } else {
                ++i_;
            }
        }
    }

  private:
    // Holds indexes, not pointers, into `out_.commands` and its `redirects`. Those vectors keep
    // growing before the body is read, and indexes stay valid through reallocation where pointers
    // would not.
    struct Pending {
        std::size_t command;
        std::size_t redirect;
        std::string delimiter;
        bool strip_tabs;
    };

    // Bounds-checked peek: past the end it answers false, so lookaheads such as `at(i_ + 1, ...)`
    // never read outside `s_`.
    bool at(std::size_t k, char c) const { return k < s_.size() && s_[k] == c; }

    // Also consumes backslash-newline line continuations, so "ls \\\n -l" stays one command.
    void skip_blanks() {
        while (i_ < s_.size()) {
            if (is_blank(s_[i_]))
                ++i_;
            else if (s_[i_] == '\\' && at(i_ + 1, '\n'))
                i_ += 2;
            else
                break;
        }
    }

    // A list of commands up to the end of the text or, inside a subshell or substitution, the `)` that
    // closes it (left for the caller). `piped`: the list's standard input comes from a pipe.
    void list(bool until_paren, bool piped) {
        // Set after a single `|` or `|&` so the next command (or subshell) is marked as reading a
        // pipe. Every other separator clears it.
        bool pipe_next = false;
        std::vector<bool> groups; // compound commands open here: whether their input is piped
        std::vector<bool> cases;  // case commands open here: whether a pattern comes next
        // A command is piped if its own list is, or if any compound command still open in this
        // list had piped input.
        auto group_piped = [&] {
            if (piped) return true;
            for (bool g : groups)
                if (g) return true;
            return false;
        };
        while (true) {
            skip_blanks();
            if (i_ >= s_.size()) {
                // Text ended inside a subshell or substitution whose `)` never came.
                if (until_paren) out_.complete = false;
                return;
            }
            char c = s_[i_];
            if (c == '#') {
                while (i_ < s_.size() && s_[i_] != '\n')
                    ++i_;
            } else if (c == '\n') {
                ++i_;
                // Here-document bodies start on the line after their operator, so the bodies
                // queued on the line just ended are read now, before any further command.
                here_documents();
                pipe_next = false;
            } else if (c == ')') {
                if (until_paren) return;
                ++i_; // a stray `)`: the shell reports a syntax error
            } else if (c == ';') {
                ++i_;
                // Handles ";;", ";&" and ";;&", which end a case item; ";;&" takes two more
                // characters, the others one. Setting the innermost `cases` entry to true makes
                // the next word a pattern instead of a command.
                if (at(i_, ';') || at(i_, '&')) {
                    i_ += at(i_, ';') && at(i_ + 1, '&') ? 2 : 1;
                    if (!cases.empty()) cases.back() = true;
                }
                pipe_next = false;
            } else if (c == '&' && !at(i_ + 1, '>')) {
                i_ += at(i_ + 1, '&') ? 2 : 1;
                pipe_next = false;
            } else if (c == '|') {
                if (at(i_ + 1, '|')) {
                    i_ += 2;
                    pipe_next = false;
                } else {
                    i_ += at(i_ + 1, '&') ? 2 : 1;
                    pipe_next = true;
                }
            } else if (!cases.empty() && cases.back()) {
                case_pattern(cases, groups);
            } else if (c == '(' && at(i_ + 1, '(') && arithmetic_end(i_ + 2)) {
                std::size_t end = *arithmetic_end(i_ + 2);
                substitutions_in(i_ + 2, end - 2);
                i_ = end;
                pipe_next = false;
            } else if (c == '(') {
                ++i_;
                // A subshell inherits pipe state from the pipe before it or from an enclosing
                // piped group.
                nested(pipe_next || group_piped());
                pipe_next = false;
                // Redirections after the closing parenthesis belong to the subshell.
                simple(false, groups, cases);
            } else {
                simple(pipe_next || group_piped(), groups, cases);
                pipe_next = false;
            }
        }
    }

    // A nested list after its opening parenthesis, through the closing one.
    void nested(bool piped) {
        // On reaching the limit, the cursor jumps to the end so nothing further is read and the
        // caller's loops end at once.
        if (nesting_ + 1 > kMaxNesting) {
            out_.complete = false;
            out_.too_deep = true;
            i_ = s_.size();
            return;
        }
        ++nesting_;
        list(true, piped);
        --nesting_;
        // `list(true, ...)` stops either at `)` or at the end of text; only the first closes the
        // subshell.
        if (at(i_, ')'))
            ++i_;
        else
            out_.complete = false;
    }

    // The end (just past "))") of an arithmetic expression whose text starts at `from`, or nothing when
    // the parentheses do not close as "))" (then "((" opens two subshells).
    std::optional<std::size_t> arithmetic_end(std::size_t from) const {
        // `depth` counts '(' still open inside the expression. The first ')' at depth zero must be
        // followed by another ')'. "((1+(2)))" returns the index past the last two ')'. "((a) ||
        // (b))" meets ") " at depth zero and gives nothing, so it is read as nested subshells.
        int depth = 0;
        for (std::size_t k = from; k < s_.size(); ++k) {
            char c = s_[k];
            if (c == '\\') {
                ++k;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')') {
                if (depth == 0) {
                    if (at(k + 1, ')')) return k + 2;
                    return std::nullopt;
                }
                --depth;
            } else if (c == '\'' || c == '"') {
                // A quote is skipped to its match; an unmatched quote means the "))" cannot be
                // trusted and nothing is returned.
                std::size_t close = s_.find(c, k + 1);
                if (close == std::string_view::npos) return std::nullopt;
                k = close;
            }
        }
        return std::nullopt;
    }

    // Command substitutions inside text that is otherwise data (arithmetic).
    void substitutions_in(std::size_t from, std::size_t to) {
        ShellWord scratch;
        i_ = from;
        while (i_ < to) {
            char c = s_[i_];
            if (c == '$')
                dollar(scratch, true);
            else if (c == '`')
                backtick(scratch, true);
            else
                ++i_;
        }
    }

    void case_pattern(std::vector<bool>& cases, std::vector<bool>& groups) {
        // The word is only peeked, so that a pattern is not consumed twice. On "esac" it is taken
        // and both the `cases` entry and the `groups` entry pushed by "case" are popped.
        ShellWord first = peek_word();
        if (first.literal_plain("esac")) {
            word();
            cases.pop_back();
            if (!groups.empty()) groups.pop_back();
            return;
        }
        if (at(i_, '(')) ++i_;
        while (i_ < s_.size()) {
            skip_blanks();
            if (at(i_, ')')) {
                ++i_;
                break;
            }
            // Pattern alternatives separated by `|`, and line breaks, are skipped; an optional
            // leading `(` is dropped above.
            if (at(i_, '|') || at(i_, '\n')) {
                ++i_;
                continue;
            }
            std::size_t before = i_;
            word();
            // `word()` reads nothing at characters such as ';' or '&'. Stepping one character
            // keeps the loop from spinning.
            if (i_ == before) ++i_;
        }
        cases.back() = false;
    }

    ShellWord peek_word() {
        // `word()` can append commands from substitutions, queue here-documents and clear
        // `complete`. All three are rolled back so that re-reading the word later does not record
        // them twice.
        const std::size_t save = i_, count = out_.commands.size(), pending = pending_.size();
        const bool complete = out_.complete;
        ShellWord w = word();
        i_ = save;
        out_.commands.resize(count);
        pending_.resize(pending);
        out_.complete = complete;
        return w;
    }

    // One simple command (with the reserved words of compound commands around it taken off).
    void simple(bool piped, std::vector<bool>& groups, std::vector<bool>& cases) {
        // Here-document details are collected aside and queued in `pending_` only after `cmd` is
        // appended, because `Pending` needs the command's final index.
        ShellCommand cmd;
        cmd.stdin_piped = piped;
        std::vector<std::size_t> here_docs; // indexes into cmd.redirects
        std::vector<std::string> delimiters;
        std::vector<bool> strip_tabs;
        bool condition = false; // inside [[ ... ]], where operators are words
        bool function_name = false;
        // True until the program word is seen. Assignments and reserved words are recognised only
        // in this position.
        auto leading = [&] { return cmd.words.empty() && cmd.assignments.empty() && !function_name; };
        while (true) {
            skip_blanks();
            if (i_ >= s_.size()) break;
            char c = s_[i_];
            // Inside [[ ]] these characters are operands, not separators or redirections: "[[ a <
            // b && c ]]" keeps "<" and "&&" as words. Only `&&` and `||` are taken as two
            // characters.
            if (condition && (c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>')) {
                std::size_t n = (at(i_ + 1, c) && (c == '&' || c == '|')) ? 2 : 1;
                cmd.words.push_back(ShellWord::literal(s_.substr(i_, n), Kind::plain));
                i_ += n;
                continue;
            }
            // `)` is left unread for `list` or `nested` to close the subshell; "&>" is a
            // redirection.
            if (c == '\n' || c == ';' || c == '|' || c == ')' || (c == '&' && !at(i_ + 1, '>'))) break;
            // `#` starts a comment only at the start of a word, so "a#b" stays one word.
            if (c == '#' && (i_ == 0 || is_meta(s_[i_ - 1]))) break;
            if (c == '(') {
                // NAME ( ) declares a function; its body is an ordinary command that follows.
                std::size_t k = i_ + 1;
                while (k < s_.size() && is_blank(s_[k]))
                    ++k;
                // "f() { rm x; }" records nothing for "f". The loop in `list` then reads "{" as a
                // group and "rm x" as a command.
                if (cmd.words.size() == 1 && at(k, ')')) {
                    i_ = k + 1;
                    cmd.words.clear();
                    break;
                }
                break; // a syntax error for the shell; the list reads it as a subshell
            }
            // "<(cmd)" and ">(cmd)" are process substitutions, kept as a word and not a
            // redirection.
            if ((c == '<' || c == '>') && at(i_ + 1, '(')) {
                cmd.words.push_back(word());
                continue;
            }
            if (auto r = redirect()) {
                // Only "<<" and "<<-" queue a body; "<<<" is a here-string whose text is the
                // target itself. Any quoted or expanded part in the delimiter makes the body
                // literal: "<<'EOF'" or "<<E\"OF\"" are not scanned, while "<<EOF" is.
                if (r->is_here_text() && r->op != "<<<") {
                    here_docs.push_back(cmd.redirects.size());
                    delimiters.push_back(r->target.text());
                    strip_tabs.push_back(r->op == "<<-");
                    bool quoted = false;
                    for (const auto& p : r->target.parts)
                        quoted = quoted || p.kind != Kind::plain;
                    r->body_literal = quoted;
                }
                cmd.redirects.push_back(std::move(*r));
                continue;
            }
            std::size_t before = i_;
            ShellWord w = word();
            // Guarantees progress on a character that neither a redirection nor a word consumes.
            if (i_ == before) {
                ++i_;
                continue;
            }
            // The word after "function" is the function's name and is not recorded.
            if (function_name) {
                function_name = false;
                continue;
            }
            if (leading() && !condition) {
                if (is_assignment(w)) {
                    cmd.assignments.push_back(std::move(w));
                    continue;
                }
                if (w.literal_plain("function")) {
                    function_name = true;
                    continue;
                }
                if (closes_compound(w)) {
                    if (w.literal_plain("esac") && !cases.empty()) cases.pop_back();
                    if (!groups.empty()) groups.pop_back();
                    continue;
                }
                if (is_connective(w)) continue;
                // "{", "if", "while" and "until" are dropped so the next word is the program.
                // "for", "select" and "case" stay as the first word, so "for x in a b" is one
                // command whose program is "for".
                if (opens_compound(w)) {
                    bool open_piped = piped;
                    for (bool g : groups)
                        open_piped = open_piped || g;
                    groups.push_back(open_piped);
                    if (w.literal_plain("{") || w.literal_plain("if") || w.literal_plain("while") ||
                        w.literal_plain("until"))
                        continue;
                }
                if (w.literal_plain("[[")) condition = true;
            } else if (condition && w.literal_plain("]]")) {
                condition = false;
            }
            cmd.words.push_back(std::move(w));
            // "case WORD in" ends the command here. The `cases` entry then makes `list` read the
            // next text as a pattern: "case $x in a) rm y;; esac" yields "case $x in" and "rm y".
            if (cmd.words.size() == 3 && cmd.words[0].literal_plain("case") &&
                cmd.words[2].literal_plain("in")) {
                cases.push_back(true);
                break;
            }
        }
        // Text holding only reserved words, or a bare function header, records no command.
        if (cmd.words.empty() && cmd.assignments.empty() && cmd.redirects.empty()) return;
        out_.commands.push_back(std::move(cmd));
        std::size_t index = out_.commands.size() - 1;
        for (std::size_t k = 0; k < here_docs.size(); ++k)
            pending_.push_back({index, here_docs[k], delimiters[k], strip_tabs[k]});
    }

    // A redirection operator (with its descriptor number) and its target, or nothing at this place.
    std::optional<ShellRedirect> redirect() {
        // Leading digits count as the descriptor only when an operator follows at once. Otherwise,
        // as in "2x", this is no redirection and the digits are read as a word.
        std::size_t k = i_;
        while (k < s_.size() && is_digit(s_[k]))
            ++k;
        ShellRedirect r;
        if (k > i_) {
            if (!(at(k, '<') || at(k, '>'))) return std::nullopt;
            try {
                r.fd = std::stoi(std::string(s_.substr(i_, k - i_)));
            } catch (const std::exception&) {
                // A number too large for int is stored as 1 << 20. That is neither -1 nor 0, so
                // `reads_stdin` never treats it as standard input.
                r.fd = 1 << 20;
            }
        }
        // Longer operators come before their prefixes ("&>>" before "&>", "<<<" and "<<-" before
        // "<<", ">>" before ">"), so the first match is the whole operator.
        static const char* const kOps[] = {"&>>", "<<<", "<<-", "&>", "<<", "<>",
                                           "<&",  ">>",  ">|",  ">&", "<",  ">"};
        for (const char* op : kOps) {
            if (s_.substr(k).starts_with(op)) {
                r.op = op;
                break;
            }
        }
        if (r.op.empty()) return std::nullopt;
        i_ = k + r.op.size();
        skip_blanks();
        // For "<<" and "<<-" this target word is the delimiter.
        r.target = word();
        return r;
    }

    void here_documents() {
        // Takes the whole queue, leaving `pending_` empty. Bodies are read in the order their
        // operators appeared, each starting right after the line that closed the one before.
        std::vector<Pending> pending;
        pending.swap(pending_);
        for (const auto& p : pending) {
            std::string body;
            bool closed = false;
            while (i_ < s_.size()) {
                std::size_t nl = s_.find('\n', i_);
                std::string_view line =
                    s_.substr(i_, nl == std::string_view::npos ? std::string_view::npos : nl - i_);
                i_ = nl == std::string_view::npos ? s_.size() : nl + 1;
                // With "<<-", leading tabs are removed both from the line compared with the
                // delimiter and from the body text kept.
                if (p.strip_tabs)
                    while (!line.empty() && line.front() == '\t')
                        line.remove_prefix(1);
                // The whole line must equal the delimiter, so "EOF " with a trailing blank does
                // not close the body.
                if (line == p.delimiter) {
                    closed = true;
                    break;
                }
                body.append(line);
                body.push_back('\n');
            }
            // With no closing line, the body runs to the end of the text.
            if (!closed) out_.complete = false;
            ShellRedirect& r = out_.commands[p.command].redirects[p.redirect];
            r.body = body;
            if (!r.body_literal) {
                // An unquoted delimiter means the shell expands the body, so its substitutions are
                // read one level deeper. The commands found there are added to `out_`.
                Parser inner(body, out_, nesting_ + 1);
                inner.here_body();
            }
        }
    }

    // One word from the current position: quotes removed, escapes applied, expansions marked.
    ShellWord word() {
        ShellWord w;
        // A word starting with "<(" or ">(" gets the whole substitution, read as a nested list, as
        // one expansion part.
        if ((at(i_, '<') || at(i_, '>')) && at(i_ + 1, '(')) {
            std::size_t start = i_;
            i_ += 2;
            nested(false);
            w.add(s_.substr(start, i_ - start), Kind::expansion);
        }
        while (i_ < s_.size()) {
            char c = s_[i_];
            // Only directly after the '=' of an assignment is '(' an array. Parentheses are
            // counted to find its end, and its substitutions are read into a discarded word so
            // that their commands are still recorded.
            if (c == '(' && is_assignment(w) && w.text().back() == '=') {
                // NAME=( ... ): an array's elements, kept as text.
                std::size_t start = i_;
                int depth = 0;
                ShellWord scratch;
                while (i_ < s_.size()) {
                    char d = s_[i_];
                    if (d == '(') {
                        ++depth, ++i_;
                    } else if (d == ')') {
                        ++i_;
                        if (--depth == 0) break;
                    } else if (d == '$') {
                        dollar(scratch, false);
                    } else if (d == '`') {
                        backtick(scratch, false);
                    } else {
                        ++i_;
                    }
                }
                w.add(s_.substr(start, i_ - start), scratch.computed() ? Kind::expansion : Kind::plain);
                continue;
            }
            if (is_meta(c)) break;
            if (c == '\\') {
                // Backslash-newline vanishes, an escaped character becomes quoted text, and a
                // backslash at the very end stays as a plain backslash.
                if (at(i_ + 1, '\n')) {
                    i_ += 2;
                } else if (i_ + 1 < s_.size()) {
                    w.add(s_.substr(i_ + 1, 1), Kind::quoted);
                    i_ += 2;
                } else {
                    w.add("\\", Kind::plain);
                    ++i_;
                }
            } else if (c == '\'') {
                std::size_t close = s_.find('\'', i_ + 1);
                // An unclosed single quote takes the rest of the text; `std::min` keeps `i_` from
                // passing the end in that case.
                if (close == std::string_view::npos) {
                    out_.complete = false;
                    close = s_.size();
                }
                w.add(s_.substr(i_ + 1, close - i_ - 1), Kind::quoted);
                i_ = std::min(close + 1, s_.size());
            } else if (c == '"') {
                ++i_;
                double_quoted(w);
            } else if (c == '$') {
                dollar(w, false);
            } else if (c == '`') {
                backtick(w, false);
            } else {
                w.add(s_.substr(i_, 1), Kind::plain);
                ++i_;
            }
        }
        return w;
    }

    // From just after an opening double quote through the closing one.
    void double_quoted(ShellWord& w) {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '"') {
                ++i_;
                return;
            }
            // Inside double quotes a backslash escapes only $, `, ", backslash and newline. Before
            // anything else it stays, so "a\b" keeps its backslash.
            if (c == '\\' && i_ + 1 < s_.size()) {
                char n = s_[i_ + 1];
                if (n == '\n') {
                    i_ += 2;
                } else if (n == '$' || n == '`' || n == '"' || n == '\\') {
                    w.add(s_.substr(i_ + 1, 1), Kind::quoted);
                    i_ += 2;
                } else {
                    w.add("\\", Kind::quoted);
                    ++i_;
                }
            } else if (c == '$') {
                dollar(w, true);
            } else if (c == '`') {
                backtick(w, true);
            } else {
                w.add(s_.substr(i_, 1), Kind::quoted);
                ++i_;
            }
        }
        // Reached the end of the text without a closing quote.
        out_.complete = false;
    }

    // A `$` and what follows it.
    void dollar(ShellWord& w, bool in_quotes) {
        const std::size_t start = i_;
        const Kind expanded = in_quotes ? Kind::quoted_expansion : Kind::expansion;
        // $'...' and $"..." are special only outside double quotes; inside them the '$' falls
        // through to the literal case below.
        if (!in_quotes && at(i_ + 1, '\'')) {
            i_ += 2;
            w.add(ansi_c_quoted(), Kind::quoted);
            return;
        }
        if (!in_quotes && at(i_ + 1, '"')) {
            i_ += 2;
            double_quoted(w);
            return;
        }
        if (at(i_ + 1, '(')) {
            if (at(i_ + 2, '(')) {
                // "$((" with a matching "))" is arithmetic. Otherwise it is read as "$(" holding a
                // subshell.
                if (auto end = arithmetic_end(i_ + 3)) {
                    substitutions_in(i_ + 3, *end - 2);
                    i_ = *end;
                    w.add(s_.substr(start, i_ - start), expanded);
                    return;
                }
            }
            i_ += 2;
            nested(false);
            w.add(s_.substr(start, i_ - start), expanded);
            return;
        }
        // Braces are counted so that "${x:-{a}}" ends at its own '}'. Quotes and substitutions
        // inside are read into a discarded word so the commands in "${x:-$(rm y)}" are recorded.
        if (at(i_ + 1, '{')) {
            i_ += 2;
            ShellWord scratch;
            int depth = 0;
            while (i_ < s_.size()) {
                char c = s_[i_];
                if (c == '}' && depth == 0) {
                    ++i_;
                    w.add(s_.substr(start, i_ - start), expanded);
                    return;
                }
                if (c == '\\') {
                    i_ += 2;
                } else if (c == '\'' && !in_quotes) {
                    std::size_t close = s_.find('\'', i_ + 1);
                    i_ = close == std::string_view::npos ? s_.size() : close + 1;
                } else if (c == '"') {
                    ++i_;
                    double_quoted(scratch);
                } else if (c == '$') {
                    dollar(scratch, true);
                } else if (c == '`') {
                    backtick(scratch, true);
                } else {
                    if (c == '{') ++depth;
                    if (c == '}') --depth;
                    ++i_;
                }
            }
            out_.complete = false;
            // An unclosed ${ takes the rest of the text as the expansion.
            w.add(s_.substr(start), expanded);
            return;
        }
        // $NAME takes the longest run of name characters: "$ab_1c" is one expansion.
        if (i_ + 1 < s_.size() && is_name_start(s_[i_ + 1])) {
            i_ += 2;
            while (i_ < s_.size() && is_name_char(s_[i_]))
                ++i_;
            w.add(s_.substr(start, i_ - start), expanded);
            return;
        }
        // A positional or special parameter is one character: "$10" gives the expansion "$1"
        // followed by plain "0".
        if (i_ + 1 < s_.size() && (is_digit(s_[i_ + 1]) ||
                                   std::string_view("@*#?$!-").find(s_[i_ + 1]) != std::string_view::npos)) {
            i_ += 2;
            w.add(s_.substr(start, 2), expanded);
            return;
        }
        // A '$' starting no expansion, such as "$%" or a final "$", is a literal character.
        ++i_;
        w.add("$", in_quotes ? Kind::quoted : Kind::plain);
    }

    // The text of $'...' from just after its opening quote, with its escapes decoded.
    std::string ansi_c_quoted() {
        std::string out;
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '\'') {
                ++i_;
                return out;
            }
            // A backslash as the last character is kept as it is.
            if (c != '\\' || i_ + 1 >= s_.size()) {
                out.push_back(c);
                ++i_;
                continue;
            }
            char e = s_[i_ + 1];
            i_ += 2;
            if (auto simple = std::find_if(std::begin(kAnsiEscapes), std::end(kAnsiEscapes),
                                           [e](const auto& p) { return p.first == e; });
                simple != std::end(kAnsiEscapes)) {
                out.push_back(simple->second);
            } else if (e == 'c') {
                // \c keeps the low five bits of the next character: "\cA" gives 0x41 & 0x1f = 1.
                if (i_ < s_.size()) out.push_back(static_cast<char>(s_[i_++] & 0x1f));
            } else if (e == 'x' || e == 'u' || e == 'U') {
                std::size_t max = e == 'x' ? 2 : (e == 'u' ? 4 : 8), n = 0;
                std::uint32_t v = 0;
                for (; n < max && i_ < s_.size() && hex_value(s_[i_]) >= 0; ++n)
                    v = v * 16 + static_cast<std::uint32_t>(hex_value(s_[i_++]));
                if (n == 0)
                    out += std::string{'\\', e};
                else if (e == 'x')
                    out.push_back(static_cast<char>(v));
                else if (v < 0x110000)
                    out += from_u32(std::u32string(1, static_cast<char32_t>(v)));
            } else if (e >= '0' && e <= '7') {
                // Up to three octal digits in all, cut to one byte: "\777" is 511, kept as 511 &
                // 0xff = 255.
                std::uint32_t v = static_cast<std::uint32_t>(e - '0');
                for (int n = 0; n < 2 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++n)
                    v = v * 8 + static_cast<std::uint32_t>(s_[i_++] - '0');
                out.push_back(static_cast<char>(v & 0xff));
            } else {
                // Any other escape keeps both its backslash and its character.
                out += std::string{'\\', e};
            }
        }
        out_.complete = false;
        return out;
    }

    // `...`: its text with the backslashes of the old form removed, parsed as a script of its own.
    void backtick(ShellWord& w, bool in_quotes) {
        const std::size_t start = i_++;
        std::string inner;
        bool closed = false;
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '`') {
                ++i_;
                closed = true;
                break;
            }
            if (c == '\\' && i_ + 1 < s_.size()) {
                char n = s_[i_ + 1];
                if (n == '$' || n == '`' || n == '\\' || (in_quotes && n == '"')) {
                    inner.push_back(n);
                    i_ += 2;
                    continue;
                }
            }
            inner.push_back(c);
            ++i_;
        }
        if (!closed) out_.complete = false;
        // The inner text is parsed as a full script at the next depth, so its commands come before
        // the command holding it.
        Parser sub(inner, out_, nesting_ + 1);
        sub.script();
        // The word keeps the whole source spelling, backticks included, as a single expansion
        // part.
        w.add(s_.substr(start, i_ - start), in_quotes ? Kind::quoted_expansion : Kind::expansion);
    }

    // A view only: the text passed in must outlive the parser. Inner parsers view local strings
    // that outlive them.
    std::string_view s_;
    std::size_t i_ = 0;
    ShellScript& out_;
    int nesting_;
    std::vector<Pending> pending_; // here-documents whose bodies start after the next line break
};

} // namespace

ShellScript parse_shell_script(std::string_view text) {
    // Parsing starts at depth 0; every command found at any depth ends up in `out.commands`.
    ShellScript out;
    Parser p(text, out, 0);
    p.script();
    return out;
}

} // namespace dz::security
