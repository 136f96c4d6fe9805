#include "app/cli_options.hpp"

#include "core/text.hpp"

#include <CLI/CLI.hpp>

namespace dz::app {

CliParse parse_cli_options(int argc, const char* const* argv) {
    CliParse out;
    CliOptions& o = out.options;
    CLI::App app{"DozuDE: a personal automation agent. Without a --cli-... mode option the agent starts.",
                 "DozuDE"};
    app.allow_extras();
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
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        out.help = true;
        out.text = app.help();
    } catch (const CLI::ParseError& e) {
        out.error = e.what();
    }
    return out;
}

CliMode select_cli_mode(const CliOptions& o) {
    if (o.list_skills) return CliMode::list_skills;
    if (!trim(o.skill).empty()) return CliMode::skill;
    if (!o.action_file.empty()) return CliMode::action_file;
    if (!o.action_json.empty()) return CliMode::action_json;
    if (!o.prompt.empty()) return CliMode::prompt;
    return CliMode::none;
}

} // namespace dz::app
