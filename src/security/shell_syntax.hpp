#pragma once
// The words a POSIX shell (with the bash extensions the sessions use) will run, read from command text:
// quotes and escapes removed, simple commands split at `;` `&&` `||` `|` `&` and line breaks, and the
// commands inside subshells, groups, command and process substitutions and here-documents found too.
// Nothing is expanded: text the shell computes at run time keeps its source spelling and is marked.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dz::security {

// One shell word after quote removal, as parts: literal text (quoted or not) and expansions ("$x",
// "${x:-y}", "$(cmd)", "`cmd`", "$((1+2))", "<(cmd)") in their source spelling.
struct ShellWord {
    enum class Kind : unsigned char { plain, quoted, expansion, quoted_expansion };
    struct Part {
        std::string text;
        Kind kind = Kind::plain;
        bool expanded() const { return kind == Kind::expansion || kind == Kind::quoted_expansion; }
    };
    std::vector<Part> parts;

    std::string text() const;                     // the parts joined
    bool computed() const;                        // has an expansion
    bool starts_computed() const;                 // its first character comes from an expansion
    bool literal_plain(std::string_view s) const; // exactly `s`, unquoted (a reserved word)
    // Any of `chars` outside quotes and expansions.
    bool has_unquoted(std::string_view chars) const;
    void add(std::string_view text, Kind kind);
    static ShellWord literal(std::string_view text, Kind kind = Kind::quoted);
};

struct ShellRedirect {
    std::string op;           // "<", ">", ">>", "<>", ">|", "<&", ">&", "&>", "&>>", "<<", "<<-", "<<<"
    int fd = -1;              // the descriptor written before the operator; -1 for the operator's default
    ShellWord target;         // file, descriptor, here-string, or the here-document's delimiter
    std::string body;         // here-document text
    bool body_literal = true; // quoted delimiter: the body is not expanded
    bool reads_stdin() const;
    bool is_here_text() const { return op == "<<" || op == "<<-" || op == "<<<"; }
};

struct ShellCommand {
    std::vector<ShellWord> assignments; // NAME=value words before the program
    std::vector<ShellWord> words;       // the program and its arguments
    std::vector<ShellRedirect> redirects;
    bool stdin_piped = false; // an earlier element of its pipeline writes into its standard input
    // The here-document or here-string fed to its standard input, if any.
    const ShellRedirect* stdin_text() const;
};

struct ShellScript {
    // In the order the parser met them; those of substitutions come before the command holding them.
    std::vector<ShellCommand> commands;
    // False when a quote, substitution or here-document is not closed: the shell refuses the rest, but
    // what came before may already run.
    bool complete = true;
    // Substitutions nested deeper than the parser follows; what they hold was not read.
    bool too_deep = false;
};

ShellScript parse_shell_script(std::string_view text);

// Brace expansion of one word ("-{r,}f" gives "-rf" and "-f"), as bash does it, up to `limit` words; a
// word without an unquoted brace group is answered as it is.
std::vector<ShellWord> expand_braces(const ShellWord& word, std::size_t limit = 64);
// True when the word holds an unquoted brace group that bash would expand.
bool has_brace_group(const ShellWord& word);

} // namespace dz::security
