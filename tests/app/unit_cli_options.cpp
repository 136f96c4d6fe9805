/*
 * Drives the command-line parser with argument lists built in the test and checks which mode each
 * list selects, the values it stores, the help text and the error messages. The parse helper turns
 * a string list into the argc/argv pair the parser takes, so each table row reads like a command
 * line.
 */
#include "app/cli_options.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using dz::app::CliMode;

namespace {
// Takes the vector by value so the strings behind the c_str pointers stay alive until
// parse_cli_options returns; the inserted first element fills argv[0], the program-name slot, so
// the options start at index 1.
dz::app::CliParse parse(std::vector<std::string> args) {
    args.insert(args.begin(), "dozude");
    std::vector<const char*> argv;
    for (const auto& a : args)
        argv.push_back(a.c_str());
    return dz::app::parse_cli_options(static_cast<int>(argv.size()), argv.data());
}
} // namespace

// Read together, the cases give the precedence among mode options: list_skills over skill, skill
// over action_file, action_file over action_json, action_json over prompt. Options such as
// --cli-output or --cli-function alone select none. Arguments outside the --cli- family, like
// -platform, are accepted without error. Both the '--opt value' and '--opt=value' forms are
// exercised.
TEST(CliOptions, ModeSelectionTable) {
    struct Case {
        std::vector<std::string> args;
        CliMode expected;
    } cases[] = {
        {{}, CliMode::none},
        {{"--cli-output", "out.json"}, CliMode::none},
        {{"--cli-function", "f", "--cli-no-execute", "--cli-provider", "groq"}, CliMode::none},
        {{"-platform", "offscreen", "--unknown-qt-option", "x"}, CliMode::none},
        {{"--cli-prompt", "hello"}, CliMode::prompt},
        {{"--cli-action-json", "{}", "--cli-prompt", "hello"}, CliMode::action_json},
        {{"--cli-action-json", "{}", "--cli-action-file", "a.json"}, CliMode::action_file},
        {{"--cli-action-file=a.json", "--cli-skill", "lib_demo"}, CliMode::skill},
        {{"--cli-skill", "lib_demo", "--cli-list-skills"}, CliMode::list_skills},
        {{"--style", "fusion", "--cli-action-json={\"type\": \"none\"}"}, CliMode::action_json},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.args);
        EXPECT_TRUE(parsed.error.empty()) << parsed.error;
        EXPECT_EQ(dz::app::select_cli_mode(parsed.options), c.expected) << ::testing::PrintToString(c.args);
    }
}

TEST(CliOptions, ValuesHelpAndErrors) {
    auto p = parse({"--cli-skill", "lib_demo", "--cli-function", "ping", "--cli-args-json", "[1]",
                    "--cli-kwargs-json", "{\"a\": 1}", "--cli-no-execute", "--cli-output", "o.json"});
    EXPECT_EQ(p.options.skill, "lib_demo");
    EXPECT_EQ(p.options.function, "ping");
    EXPECT_EQ(p.options.args_json, "[1]");
    EXPECT_EQ(p.options.kwargs_json, "{\"a\": 1}");
    EXPECT_TRUE(p.options.no_execute);
    EXPECT_EQ(p.options.output, "o.json");
    // The last of a repeated option wins.
    EXPECT_EQ(parse({"--cli-prompt", "a", "--cli-prompt", "b"}).options.prompt, "b");
    auto help = parse({"--help"});
    EXPECT_TRUE(help.help);
    EXPECT_NE(help.text.find("DozuDE"), std::string::npos);
    EXPECT_NE(help.text.find("--cli-action-json"), std::string::npos);
    EXPECT_FALSE(parse({"--cli-action-json"}).error.empty()); // a value is missing
}

// Whitespace-only values count as empty, and an empty repeat is an error even after a valid one. A
// misspelt --cli- option is reported by its name without any '=value' part, while arguments
// outside the --cli- family, such as --headless, give an empty error.
TEST(CliOptions, GivenButEmptyAndMisspeltOptionsAreErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--cli-action-json", ""}, "empty value for --cli-action-json"},
        {{"--cli-prompt", "  "}, "empty value for --cli-prompt"},
        {{"--cli-action-file", ""}, "empty value for --cli-action-file"},
        {{"--cli-skill", "   "}, "empty value for --cli-skill"},
        {{"--cli-prompt", "a", "--cli-prompt", ""}, "empty value for --cli-prompt"},
        {{"--cli-promt", "hello"}, "unknown option: --cli-promt"},
        {{"--cli-list-skill"}, "unknown option: --cli-list-skill"},
        {{"--cli-output=x.json", "--cli-outptu=y"}, "unknown option: --cli-outptu"},
        {{"--headless", "-platform", "offscreen", "--unknown-qt-option", "x"}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.args).error, c.error) << ::testing::PrintToString(c.args);
    }
}
