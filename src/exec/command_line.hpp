#pragma once
// Command-line texts as data: the display form of an argument vector, and the split of a typed program
// line into words. Neither involves a shell; nothing here is ever executed as text.
#include <string>
#include <string_view>
#include <vector>

namespace dz::exec {

// One line in the quoting convention the agent's models and users know from the desktop it was first
// written for: an element with blanks or tabs, or an empty one, in double quotes; back-slashes before a
// quote doubled and the quote escaped.
std::string display_command_line(const std::vector<std::string>& argv);

// Words separated by white space; double or single quotes group a word and are removed. Back-slashes are
// ordinary characters (folder separators in pasted paths). No expansion of any kind.
std::vector<std::string> split_command_words(std::string_view text);

} // namespace dz::exec
