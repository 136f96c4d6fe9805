/*
 * Parses the command line with CLI11 into CliOptions and reports the outcome through CliParse: the
 * help text, an error, or the filled options. select_cli_mode then picks one mode from those
 * options. Parsing leaves unknown arguments alone but rejects leftovers that begin with "--cli-"
 * and mode options given blank values, so run_cli_mode can treat any error as a failed
 * command-line run.
 */
#include "app/cli_options.hpp"

#include "core/text.hpp"

#include <CLI/CLI.hpp>

namespace dz::app {

namespace {

// The help text's list of the environment variables the program reads.
constexpr std::string_view ENVIRONMENT_HELP = R"(Environment:
  DOZUDE_HOME                   program folder: apikey.json, skills and assistant_data/ (default: the
                                executable's folder; scripts/run uses $XDG_DATA_HOME/dozude)
  DOZUDE_PLUGIN_DIR             folder of the plugins (default: plugins/ beside the executable)
  DOZUDE_LOG_PROMPTS=1          also print the full prompts sent to the models on standard error
  VIVI_WEB_PORT                 port of the web console (default 5050)
  VIVI_WEB_BIND_ALL=1           serve the web console on every interface, not only 127.0.0.1
  VIVI_ALLOW_ENV_PROVIDER_KEYS=1  also take provider keys from GROQ_API_KEY, OPENAI_API_KEY,
                                ANTHROPIC_API_KEY, GEMINI_API_KEY, GOOGLE_API_KEY, OPENROUTER_API_KEY,
                                DEEPSEEK_API_KEY
  DISPLAY                       without it the agent starts without windows
  HOME                          the user's folders (the work root defaults to ~/Documents/DozuDE_workspace))";

} // namespace

CliParse parse_cli_options(int argc, const char* const* argv) {
    CliParse out;
    CliOptions& o = out.options;
    CLI::App app{"DozuDE: a personal automation agent. Without a --cli-... mode option the agent starts.",
                 "DozuDE"};
    // Extras are accepted so that arguments meant for the window toolkit pass through. They are
    // checked for the --cli- prefix after parsing.
    app.allow_extras();
    // An option given twice keeps its last value: --cli-prompt a --cli-prompt b runs "b".
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_flag("--cli-list-skills", o.list_skills, "print the skill catalog");
    app.add_option("--cli-skill", o.skill, "skill library to call or inspect");
    app.add_option("--cli-function", o.function,
                   "function of that skill to call; without it the skill is inspected");
    app.add_option("--cli-args-json", o.args_json, "positional arguments (a JSON array)");
    app.add_option("--cli-kwargs-json", o.kwargs_json, "keyword arguments (a JSON object)");
    app.add_option("--cli-action-json", o.action_json, "an action payload to execute");
    app.add_option("--cli-action-file", o.action_file,
                   "a file holding an action payload (wins over --cli-action-json)");
    app.add_option("--cli-prompt", o.prompt, "a request to run through the conversation pipeline");
    app.add_option("--cli-output", o.output, "also write the result document to this file");
    app.add_flag("--cli-no-execute", o.no_execute,
                 "with --cli-prompt: plan and answer but execute no actions");
    app.add_option("--cli-provider", o.provider, "chat provider to make active before running");
    app.add_flag("--headless", o.headless,
                 "start the agent without windows (also the case when there is no display)");
    app.footer(std::string(ENVIRONMENT_HELP));
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        out.help = true;
        out.text = app.help();
        return out;
    } catch (const CLI::ParseError& e) {
        out.error = e.what();
        return out;
    }
    for (const std::string& extra : app.remaining()) {
        if (!extra.starts_with("--cli-")) continue;
        // Only the option name is reported: for "--cli-promt=hi" the text from "=" on is cut,
        // giving "unknown option: --cli-promt".
        out.error = "unknown option: " + extra.substr(0, extra.find('='));
        return out;
    }
    const std::pair<const char*, const std::string*> mode_options[] = {{"--cli-skill", &o.skill},
                                                                       {"--cli-action-json", &o.action_json},
                                                                       {"--cli-action-file", &o.action_file},
                                                                       {"--cli-prompt", &o.prompt}};
    for (const auto& [name, value] : mode_options) {
        // count() separates an option given with a blank value from one not given at all.
        // "--cli-prompt ' '" is an error, while an absent prompt simply selects nothing.
        if (app.count(name) > 0 && trim(*value).empty()) {
            out.error = std::string("empty value for ") + name;
            return out;
        }
    }
    return out;
}

CliMode select_cli_mode(const CliOptions& o) {
    // The order fixes which mode wins when several are given: with both --cli-skill and
    // --cli-prompt, the skill runs. Blank mode values were already rejected by parse_cli_options,
    // so the untrimmed checks below agree with trimmed ones for parsed input.
    if (o.list_skills) return CliMode::list_skills;
    if (!trim(o.skill).empty()) return CliMode::skill;
    if (!o.action_file.empty()) return CliMode::action_file;
    if (!o.action_json.empty()) return CliMode::action_json;
    if (!o.prompt.empty()) return CliMode::prompt;
    return CliMode::none;
}

} // namespace dz::app
