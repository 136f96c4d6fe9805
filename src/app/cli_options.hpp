#pragma once
// The command-line options and which mode they select.
#include <optional>
#include <string>

namespace dz::app {

struct CliOptions {
    bool list_skills = false;
    std::string skill;
    std::string function;
    std::string args_json;
    std::string kwargs_json;
    std::string action_json;
    std::string action_file;
    std::string prompt;
    std::string output;
    bool no_execute = false;
    std::string provider;
};

enum class CliMode { none, list_skills, skill, action_file, action_json, prompt };

struct CliParse {
    CliOptions options;
    bool help = false; // the help option was given; `text` holds the usage
    std::string error; // the arguments could not be read (a value missing, ...)
    std::string text;
};

// Unknown options and stray arguments are ignored (left for the window toolkit).
CliParse parse_cli_options(int argc, const char* const* argv);

// The first selected mode in the order: list skills, skill, action file, action JSON, prompt.
// --cli-function, --cli-output, --cli-no-execute and --cli-provider alone select nothing.
CliMode select_cli_mode(const CliOptions& options);

} // namespace dz::app
