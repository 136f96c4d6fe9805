#pragma once
// The analysis behind analyze_command, analyze_argv and analyze_python: shell text is read into the words
// the shell will run, Python code into the calls its syntax tree makes, and each language hands the code
// it finds written in the other (`python3 -c`, `os.system`) back to the other's analysis.
#include "security/policy.hpp"
#include "security/shell_syntax.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dz::security {

// The fixed pattern lists over a text, case ignored (command_analysis.cpp): the dangerous patterns first,
// then the protected locations when the text shows a deletion. Nothing when no rule refuses.
std::optional<Decision> command_text_rules(std::string_view text, const PathMarkers& markers);
std::optional<Decision> python_text_rules(std::string_view code, const PathMarkers& markers);
std::optional<Decision> python_path_rule(std::string_view code, const PathMarkers& markers);

// Reasons of the analyses beyond the pattern lists.
inline constexpr std::string_view kComputedProgram = "program name computed at run time is blocked";
inline constexpr std::string_view kComputedShell = "shell code computed at run time is blocked";
inline constexpr std::string_view kComputedPython = "python code computed at run time is blocked";
inline constexpr std::string_view kComputedModule = "module name computed at run time is blocked";
inline constexpr std::string_view kComputedAttribute = "attribute name computed at run time is blocked";
inline constexpr std::string_view kPipedInterpreter = "text piped into an interpreter is blocked";
inline constexpr std::string_view kComputedRmOptions = "rm with options computed at run time is blocked";
inline constexpr std::string_view kTooDeep = "code nesting is too deep";
inline Decision refuse(std::string_view reason) {
    return {false, std::string(reason)};
}

// What the Python syntax reader is asked to report (the roots of the modules the rules name).
const Json& python_watch_list();
// Judges the facts the Python syntax reader found (python/code_reader.hpp).
class CodeAnalysis;
Decision judge_python_facts(const Json& facts, CodeAnalysis& analysis, int depth);

// One analysis of one text. It remembers the literal values given to shell variables and aliases as it
// goes, so that `f=-rf; rm $f x` is read as `rm -rf x`.
class CodeAnalysis {
  public:
    explicit CodeAnalysis(const PathMarkers& markers) : markers_(markers) {}

    // `stdin_piped`: text arrives on the script's standard input (Python's `input=`, `popen(.., 'w')`).
    Decision shell_text(std::string_view text, int depth, bool stdin_piped = false);
    // A program and its arguments started without a shell.
    Decision argv(std::vector<ShellWord> words, int depth, bool stdin_piped = false);
    Decision python(std::string_view code, int depth);

    const PathMarkers& markers() const { return markers_; }

  private:
    using Words = std::vector<ShellWord>;
    // Where a program reads its standard input from.
    struct Input {
        bool piped = false;                  // an earlier pipeline element, or a process substitution
        const ShellRedirect* text = nullptr; // a here-document or here-string
    };

    Decision command(const ShellCommand& c, int depth);
    void remember(const Words& w);
    Words substitute(const Words& words) const;
    // The program of w[at...], through wrappers, and its rules.
    Decision program(Words w, Input in, int depth);
    Decision shell_interpreter(const Words& w, std::size_t at, Input in, int depth);
    Decision python_interpreter(const Words& w, std::size_t at, Input in, int depth);
    Decision other_interpreter(const Words& w, std::size_t at, Input in);
    // A program that reads the text of its program from its standard input.
    Decision program_on_stdin(bool python_code, Input in, int depth);
    Decision xargs(const Words& w, std::size_t at, int depth);
    Decision find_commands(const Words& w, std::size_t at, int depth);
    Decision rules(const Words& w, std::size_t at);

    const PathMarkers& markers_;
    std::map<std::string, std::optional<std::string>> variables_; // nullopt: computed at run time
    std::map<std::string, std::optional<std::string>> aliases_;
};

inline constexpr int kMaxCodeNesting = 12;

// Word helpers shared by code_analysis.cpp and command_programs.cpp.
std::string basename_of(std::string_view path);
ShellWord computed_word(std::string_view spelling); // a value known only at run time
// The program's own name is known only at run time.
bool program_computed(const ShellWord& w);
// The word with `token` (xargs' replace string, find's "{}") made a value known only at run time.
ShellWord with_computed(const ShellWord& w, std::string_view token);
bool has_expansion(std::string_view here_document_body);
bool plain_assignment(const ShellWord& w); // NAME=value

} // namespace dz::security
