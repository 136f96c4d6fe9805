#pragma once
// Placing values from earlier workflow steps into command text and Python code so that they stay data.
// Both scanners follow the quoting of the text written so far, so a value is judged (shell) or written
// (Python) for the place where it lands.
#include "core/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dz::actions {

// POSIX shell quoting of the command text before a spliced value.
class ShellSpliceScanner {
  public:
    void advance(std::string_view text);
    // The value's text when it can stand here without changing the command's words, else nullopt:
    // bare words refuse blanks, quotes, back-slashes, globs and every operator; double quotes refuse
    // ", $, `, \ and !; single quotes refuse '; line breaks and control characters are refused everywhere,
    // and so is an empty bare word (it would change which word an argument is).
    std::optional<std::string> place(const Json& value) const;

  private:
    enum class Kind { bare, single, dbl } kind_ = Kind::bare;
    bool escaped_ = false;
};

// Python tokenizer state of the code before a spliced value.
class PythonSpliceScanner {
  public:
    void advance(std::string_view text);
    // Inside a string literal a text is escaped as string content (braces doubled in f-strings); in code a
    // value becomes a literal of its own (a quoted, escaped text; numbers, True/False/None, lists, dicts);
    // in a comment it is escaped so it cannot end the comment.
    std::string place(const Json& value) const;

  private:
    struct Str {
        char quote = 0;
        bool triple = false;
        bool raw = false;
        bool fstring = false;
    };
    enum class Kind { code, comment, string } kind_ = Kind::code;
    Str str_;
    bool escaped_ = false;
    std::string prefix_;           // identifier characters right before a quote (string prefixes)
    std::vector<Str> outer_;       // f-strings whose replacement field we are in
    std::vector<int> field_depth_; // brace depth inside each of those fields
};

} // namespace dz::actions
