#pragma once
// The command-line options and which mode they select.
#include <optional>
#include <string>
#include <string_view>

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
    bool headless = false; // read by the agent start (listed here for the help text)
};

enum class CliMode { none, list_skills, skill, action_file, action_json, prompt };

struct CliParse {
    CliOptions options;
    bool help = false; // the help option was given; `text` holds the usage
    std::string error; // the arguments could not be read (a value missing, ...)
    std::string text;
};

// The one-line usage printed with an argument error.
inline constexpr std::string_view CLI_USAGE_LINE =
    "usage: DozuDE [--headless] [--cli-prompt TEXT | --cli-action-json JSON | --cli-action-file PATH | "
    "--cli-skill NAME | --cli-list-skills] [--cli-output PATH] (--help lists every option)";

// Unknown options and stray arguments are ignored (left for the window toolkit), except options that
// start with "--cli-": a misspelt command-line option is an error, never a start of the agent. So is a
// mode option (--cli-skill, --cli-action-json, --cli-action-file, --cli-prompt) given an empty value.
CliParse parse_cli_options(int argc, const char* const* argv);

// The first selected mode in the order: list skills, skill, action file, action JSON, prompt.
// --cli-function, --cli-output, --cli-no-execute and --cli-provider alone select nothing.
CliMode select_cli_mode(const CliOptions& options);

} // namespace dz::app
