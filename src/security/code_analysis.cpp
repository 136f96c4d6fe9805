// The command side of the analysis: every simple command of a text, with variables the text gave literal
// values substituted and brace groups expanded, goes to its program (command_programs.cpp: wrappers and
// interpreters followed), and the words of what finally runs are tested against the pattern lists.
#include "security/code_analysis.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cctype>

namespace dz::security {

namespace {

using Kind = ShellWord::Kind;
using Words = std::vector<ShellWord>;

// A word of the command line for the pattern lists: the shell's separators and blanks inside one word
// cannot end it or start another there.
std::string rule_text(const ShellWord& w) {
    std::string t = w.text();
    for (char& c : t)
        if (std::string_view(" \t\r\n\v\f;&|`()").find(c) != std::string_view::npos) c = '_';
    return t;
}

// Glob characters outside quotes: the shell replaces the word by the names of matching files.
bool has_glob(const ShellWord& w) {
    bool bracket = false;
    for (const auto& p : w.parts) {
        if (p.kind != Kind::plain) continue;
        for (char c : p.text) {
            if (c == '*' || c == '?' || (c == ']' && bracket)) return true;
            if (c == '[') bracket = true;
        }
    }
    return false;
}

// The word as shell text that reads back as the same word.
std::string source_form(const ShellWord& w) {
    std::string out;
    for (const auto& p : w.parts) {
        if (p.expanded()) {
            out += p.kind == Kind::quoted_expansion ? "\"" + p.text + "\"" : p.text;
        } else {
            out += "'" + replace_all(p.text, "'", "'\\''") + "'";
        }
    }
    return out;
}

// A variable's name in "$NAME" or "${NAME}", or nothing.
std::optional<std::string> simple_variable(std::string_view spelling) {
    if (spelling.starts_with("${") && spelling.ends_with("}"))
        spelling = spelling.substr(2, spelling.size() - 3);
    else if (spelling.starts_with("$"))
        spelling.remove_prefix(1);
    else
        return std::nullopt;
    if (spelling.empty() || std::isdigit(static_cast<unsigned char>(spelling[0]))) return std::nullopt;
    for (char c : spelling)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return std::nullopt;
    return std::string(spelling);
}

// NAME and value of an assignment word ("x=1", "x+=1": then the value is not known).
std::pair<std::string, std::optional<std::string>> assignment_of(const ShellWord& w) {
    std::string text = w.text();
    std::size_t eq = text.find('=');
    std::string name = text.substr(0, eq);
    bool append = !name.empty() && name.back() == '+';
    if (append) name.pop_back();
    if (std::size_t bracket = name.find('['); bracket != std::string::npos) name.resize(bracket);
    std::string value = text.substr(eq + 1);
    if (append || w.computed() || value.starts_with("(")) return {name, std::nullopt};
    return {name, value};
}

} // namespace

std::string basename_of(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

ShellWord computed_word(std::string_view spelling) {
    ShellWord w;
    w.add(spelling, Kind::expansion);
    return w;
}

// The program's own name is known only at run time: an expansion after the last literal "/", a glob, a
// brace group, or no name at all. "$HOME/bin/tool" names "tool".
bool program_computed(const ShellWord& w) {
    if (has_glob(w) || has_brace_group(w)) return true;
    bool tail_computed = false, tail_literal = false;
    for (const auto& p : w.parts) {
        if (p.expanded()) {
            tail_computed = true;
        } else if (std::size_t slash = p.text.rfind('/'); slash != std::string::npos) {
            tail_computed = false;
            tail_literal = slash + 1 < p.text.size();
        } else if (!p.text.empty()) {
            tail_literal = true;
        }
    }
    return tail_computed || !tail_literal;
}

// The word with every occurrence of `token` in its literal text made a value known only at run time
// (xargs' replace string, find's "{}").
ShellWord with_computed(const ShellWord& w, std::string_view token) {
    ShellWord out;
    for (const auto& p : w.parts) {
        if (p.expanded()) {
            out.parts.push_back(p);
            continue;
        }
        std::string_view rest = p.text;
        for (std::size_t at; (at = rest.find(token)) != std::string_view::npos;) {
            out.add(rest.substr(0, at), p.kind);
            out.parts.push_back({std::string(token), Kind::expansion});
            rest.remove_prefix(at + token.size());
        }
        out.add(rest, p.kind);
    }
    return out;
}

// An expansion the shell would make in an unquoted here-document.
bool has_expansion(std::string_view body) {
    for (std::size_t k = 0; k < body.size(); ++k) {
        char c = body[k];
        if (c == '\\') {
            ++k;
        } else if (c == '`') {
            return true;
        } else if (c == '$' && k + 1 < body.size()) {
            char n = body[k + 1];
            if (std::isalnum(static_cast<unsigned char>(n)) ||
                std::string_view("_{(@*#?$!-").find(n) != std::string_view::npos)
                return true;
        }
    }
    return false;
}

bool plain_assignment(const ShellWord& w) {
    if (w.parts.empty() || w.parts[0].kind != Kind::plain) return false;
    const std::string& t = w.parts[0].text;
    std::size_t eq = t.find('=');
    if (eq == std::string::npos || eq == 0 || std::isdigit(static_cast<unsigned char>(t[0]))) return false;
    for (std::size_t k = 0; k < eq; ++k)
        if (!std::isalnum(static_cast<unsigned char>(t[k])) && t[k] != '_') return false;
    return true;
}

Decision CodeAnalysis::shell_text(std::string_view text, int depth, bool stdin_piped) {
    if (depth > kMaxCodeNesting) return refuse(kTooDeep);
    if (auto refused = command_text_rules(text, markers_)) return *refused;
    ShellScript script = parse_shell_script(text);
    if (script.too_deep) return refuse(kTooDeep);
    for (auto& c : script.commands) {
        if (stdin_piped) c.stdin_piped = true;
        Decision d = command(c, depth);
        if (!d) return d;
    }
    return {};
}

Decision CodeAnalysis::argv(Words words, int depth, bool stdin_piped) {
    if (depth > kMaxCodeNesting) return refuse(kTooDeep);
    return program(std::move(words), Input{stdin_piped, nullptr}, depth);
}

Decision CodeAnalysis::command(const ShellCommand& c, int depth) {
    if (c.words.empty()) {
        for (const auto& a : c.assignments) {
            auto [name, value] = assignment_of(a);
            variables_[name] = value;
        }
        return {};
    }
    Words w = substitute(c.words);
    if (w.empty()) return {};
    // Brace groups of the arguments; one in the program's place makes its name unknown (below).
    Words expanded{w.front()};
    for (std::size_t k = 1; k < w.size(); ++k)
        for (auto& e : expand_braces(w[k]))
            expanded.push_back(std::move(e));
    w = std::move(expanded);

    if (!w.front().computed()) {
        auto alias = aliases_.find(w.front().text());
        if (alias != aliases_.end()) {
            if (!alias->second) return refuse(kComputedProgram);
            std::string line = *alias->second;
            for (std::size_t k = 1; k < w.size(); ++k)
                line += " " + source_form(w[k]);
            return shell_text(line, depth + 1);
        }
    }
    remember(w);
    if (!w.front().computed() && w.front().text() == "alias") {
        // An alias runs its text later, maybe in another request of the same session.
        for (std::size_t k = 1; k < w.size(); ++k) {
            std::string text = w[k].text();
            std::size_t eq = text.find('=');
            if (eq == std::string::npos) continue;
            if (w[k].computed()) return refuse(kComputedShell);
            Decision d = shell_text(text.substr(eq + 1), depth + 1);
            if (!d) return d;
        }
    }

    Input in;
    in.piped = c.stdin_piped;
    in.text = c.stdin_text();
    for (const auto& r : c.redirects) {
        // `sh < <(cmd)` reads the output of cmd like a pipe.
        if (r.reads_stdin() && r.op == "<" && r.target.starts_computed() && r.target.text().starts_with("<("))
            in.piped = true;
    }
    return program(std::move(w), in, depth);
}

// Variables, aliases and declarations the command leaves for the commands after it.
void CodeAnalysis::remember(const Words& w) {
    if (w.front().computed()) return;
    const std::string name = w.front().text();
    if (name == "export" || name == "declare" || name == "local" || name == "readonly" || name == "typeset") {
        for (std::size_t k = 1; k < w.size(); ++k)
            if (plain_assignment(w[k])) {
                auto [var, value] = assignment_of(w[k]);
                variables_[var] = value;
            }
    } else if (name == "for" || name == "select") {
        if (w.size() > 1) variables_[w[1].text()] = std::nullopt;
    } else if (name == "read" || name == "mapfile" || name == "readarray" || name == "getopts") {
        for (std::size_t k = 1; k < w.size(); ++k)
            if (!w[k].text().starts_with("-")) variables_[w[k].text()] = std::nullopt;
    } else if (name == "unset") {
        for (std::size_t k = 1; k < w.size(); ++k)
            variables_.erase(w[k].text());
    } else if (name == "alias") {
        for (std::size_t k = 1; k < w.size(); ++k) {
            std::string text = w[k].text();
            std::size_t eq = text.find('=');
            if (eq == std::string::npos) continue;
            aliases_[text.substr(0, eq)] =
                w[k].computed() ? std::nullopt : std::optional<std::string>(text.substr(eq + 1));
        }
    }
}

// "$x" and "${x}" in the arguments replaced by the literal value the text gave x, split into words where
// unquoted. The program's place keeps its expansion: a program named at run time is refused as such.
Words CodeAnalysis::substitute(const Words& words) const {
    Words out;
    for (const auto& w : words) {
        if (out.empty()) {
            out.push_back(w);
            continue;
        }
        ShellWord next;
        bool replaced = false;
        for (const auto& p : w.parts) {
            auto name = p.expanded() ? simple_variable(p.text) : std::nullopt;
            auto known = name ? variables_.find(*name) : variables_.end();
            if (known == variables_.end() || !known->second) {
                next.parts.push_back(p);
                continue;
            }
            replaced = true;
            next.add(*known->second, p.kind == Kind::quoted_expansion ? Kind::quoted : Kind::plain);
        }
        if (!replaced) {
            out.push_back(w);
            continue;
        }
        // Field splitting: only substituted unquoted text can hold plain blanks here.
        ShellWord field;
        bool quoted_part = false;
        auto flush = [&] {
            if (!field.parts.empty() || quoted_part) out.push_back(std::move(field));
            field = ShellWord();
            quoted_part = false;
        };
        for (const auto& p : next.parts) {
            if (p.kind != Kind::plain) {
                field.parts.push_back(p);
                quoted_part = quoted_part || p.kind == Kind::quoted;
                continue;
            }
            std::string piece;
            for (char ch : p.text) {
                if (ch == ' ' || ch == '\t' || ch == '\n') {
                    field.add(piece, Kind::plain);
                    piece.clear();
                    flush();
                } else {
                    piece.push_back(ch);
                }
            }
            field.add(piece, Kind::plain);
        }
        flush();
    }
    return out;
}

Decision CodeAnalysis::rules(const Words& w, std::size_t at) {
    std::string line;
    for (std::size_t k = at; k < w.size(); ++k) {
        if (k > at) line.push_back(' ');
        line += rule_text(w[k]);
    }
    if (auto refused = command_text_rules(line, markers_)) return *refused;
    // A value known only at run time may be an option: "-rf" from $(...) or from xargs' input.
    if (to_lower(basename_of(w[at].text())) == "rm") {
        for (std::size_t k = at + 1; k < w.size(); ++k) {
            if (!w[k].computed() && w[k].text() == "--") break;
            if (w[k].starts_computed()) return refuse(kComputedRmOptions);
        }
    }
    return {};
}

} // namespace dz::security
