// Command-line mode: one request, no window, no background work, one JSON document on standard output.
#include "app/cli_mode.hpp"

#include "actions/dispatch/dispatcher.hpp"
#include "app/cli_options.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "pipeline/conversation.hpp"
#include "providers/local_detection.hpp"
#include "providers/provider_config.hpp"
#include "providers/provider_table.hpp"
#include "skills/library.hpp"
#include "skills/operations.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace dz::app {

namespace {

// Time limit, in seconds, handed to the dispatcher when it executes an action payload from the
// command line.
constexpr double kCliActionTimeoutSec = 150.0;

// The document printed when a run fails: ok false, mode cli_error, and the error text cut to 600
// characters.
Json error_document(std::string_view error) {
    return Json{{"ok", false}, {"mode", "cli_error"}, {"error", short_text(error, 600)}};
}

// A path given on the command line belongs to the caller: "~" is the home folder and a relative path is
// taken from the caller's working folder, as with any command-line tool.
fs::path caller_path(const std::string& given) {
    // Only a bare "~" or a "~/" prefix is expanded. substr(2) drops "~/", and for "~" alone (size
    // 1) it starts at 1 and leaves an empty tail. So "~" maps to the home folder and "~/a.json" to
    // home/a.json, while "~user" is kept literally.
    fs::path path = given == "~" || given.starts_with("~/")
                        ? home_dir() / given.substr(std::min<std::size_t>(2, given.size()))
                        : fs::path(given);
    std::error_code ec;
    // If absolute() fails, the path is kept as given. Either way it is normalised lexically, so
    // ".." segments collapse without touching the disk.
    fs::path absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal();
}

std::string read_action_file(const std::string& given) {
    const fs::path path = caller_path(given);
    std::error_code ec;
    // A missing or unopenable file becomes an exception, which run_cli_mode turns into the error
    // document with exit code 1.
    if (!fs::exists(path, ec)) throw std::runtime_error("action file not found: " + path.string());
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string bytes = ss.str();
    // A leading UTF-8 byte order mark is dropped before the text is cleaned, so a file saved with
    // one still parses.
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
    return sanitize_utf8(bytes);
}

Json run_action(const std::string& text) {
    // A null parse means no payload could be read. The listed actions and the execution results
    // both come from the same parsed payload.
    Json payload = actions::parse_json_response(Json(text), Json());
    if (payload.is_null()) throw std::runtime_error("invalid CLI action JSON");
    Json listed = actions::extract_actions_payload(payload);
    Json results = actions::execute_actions_for_web(payload, kCliActionTimeoutSec);
    return Json{{"ok", true}, {"mode", "cli_action"}, {"actions", listed}, {"results", results}};
}

// Text that is not JSON, or JSON of the other kind (an object where an array is wanted, or the
// reverse), yields an empty array or object instead of an error.
Json parsed_or(const std::string& text, bool want_array) {
    if (auto v = parse_json(text)) {
        if (want_array && v->is_array()) return *v;
        if (!want_array && v->is_object()) return *v;
    }
    return want_array ? Json::array() : Json::object();
}

Json run_mode(CliMode mode, const CliOptions& o) {
    switch (mode) {
    case CliMode::list_skills: {
        OpResult r = skills::execute_skill_runtime(Json{{"operation", "catalog"}});
        return Json{{"ok", r.ok}, {"mode", "cli_list_skills"}, {"result", r.result}};
    }
    case CliMode::skill: {
        std::string skill = trim(o.skill);
        std::string function = trim(o.function);
        OpResult r;
        // With a function name the skill is called; without one it is only inspected. The
        // operation's ok is copied into the document, so a failed call gives exit code 1.
        if (!function.empty()) {
            r = skills::execute_lib_call(skill, function, parsed_or(o.args_json, true),
                                         parsed_or(o.kwargs_json, false));
        } else {
            r = skills::execute_skill_runtime(Json{{"operation", "inspect"}, {"name", skill}});
        }
        return Json{{"ok", r.ok},
                    {"mode", "cli_skill"},
                    {"skill", skill},
                    {"function", function},
                    {"result", r.result}};
    }
    case CliMode::action_file:
        return run_action(read_action_file(o.action_file));
    case CliMode::action_json:
        return run_action(o.action_json);
    case CliMode::prompt: {
        // A prompt needs the local model servers' state (the execution brief lists their models, the chat
        // call their candidates): probed before the request starts, not in the middle of one of its stages.
        providers::detect_local_chat_providers(false);
        // Execution is switched off by --cli-no-execute. A reply that is not an object is wrapped
        // so that the mode can be added and ok is present.
        Json reply = pipeline::process_remote_chat_message(o.prompt, "cli", "cli_chat", !o.no_execute);
        if (!reply.is_object()) reply = Json{{"ok", false}, {"reply", reply}};
        reply["mode"] = "cli_prompt";
        return reply;
    }
    case CliMode::none:
        break;
    }
    return error_document("no command-line mode selected");
}

void write_output_file(Json& doc, const std::string& given) {
    // The caller-relative path must still pass resolve_user_writable_path. A refusal is recorded
    // in the document instead of failing the run, so ok and the exit code stay as they were.
    PathResult target = resolve_user_writable_path(Json(caller_path(given).string()));
    if (!target) {
        doc["output_write_error"] = target.error;
        return;
    }
    std::error_code ec;
    // A failure to create the folders is ignored here and shows up as the write error below.
    fs::create_directories(target.path.parent_path(), ec);
    std::ofstream out(target.path, std::ios::binary | std::ios::trunc);
    std::string text = pretty_json(doc);
    out << text << '\n';
    out.flush();
    // Checking the stream after the flush catches both a file that never opened and a failed
    // write.
    if (!out) {
        doc["output_write_error"] = "cannot write " + target.path.string();
        return;
    }
    // Set after the file was written, so the file itself lacks output_path while the printed
    // document carries it.
    doc["output_path"] = target.path.string();
}

void print_document(const Json& doc) {
    std::string text = pretty_json(doc);
    text.push_back('\n');
    // A failed write or flush of standard output cannot be reported there, so the document goes to
    // the runtime log instead, passed through safe_json_text with 1600.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        runtime_log(safe_json_text(doc, 1600), {"ERROR", "cli", true});
}

// Unknown provider names are ignored.
void select_provider(const std::string& name) {
    const std::string provider = providers::normalize_provider_name(name);
    // A name that does not normalise to a chat-capable provider leaves the active provider
    // unchanged.
    if (providers::is_chat_capable(provider)) providers::set_active_ai_provider(provider);
}

} // namespace

std::pair<bool, int> run_cli_mode(int argc, const char* const* argv) {
    CliParse parsed = parse_cli_options(argc, argv);
    // Help is printed exactly as CLI11 produced it and counts as handled, with exit code 0.
    if (parsed.help) {
        std::fwrite(parsed.text.data(), 1, parsed.text.size(), stdout);
        std::fflush(stdout);
        return {true, 0};
    }
    CliMode mode = select_cli_mode(parsed.options);
    // With no mode and no parse error, the agent starts instead. A parse error is handled here
    // even without a mode, so a misspelt --cli- option never starts the agent.
    if (parsed.error.empty() && mode == CliMode::none) return {false, 0};
    if (!parsed.error.empty()) std::fprintf(stderr, "%s\n", std::string(CLI_USAGE_LINE).c_str());

    const CliOptions& o = parsed.options;
    // Only a prompt needs a model; the run's chat call probes local servers when it needs them.
    try {
        // A failure to prepare the key file is only logged as a warning; modes that need no model
        // still run.
        providers::ensure_apikey_file(false);
    } catch (const std::exception& e) {
        log_exception_safe("CLI_MODE", e, "cli", "WARN");
    }
    install_runtime_print_hook();

    Json doc;
    try {
        // Thrown inside the try so that an argument error ends in the same error document and exit
        // code as any other failure.
        if (!parsed.error.empty()) throw std::runtime_error(parsed.error);
        // The provider is chosen before the mode runs, so a prompt uses it.
        if (!trim(o.provider).empty()) select_provider(trim(o.provider));
        doc = run_mode(mode, o);
    } catch (const std::exception& e) {
        log_exception_safe("CLI_MODE", e, "cli");
        doc = error_document(e.what());
    } catch (...) {
        runtime_log("[CLI_MODE] unknown error", {"ERROR", "cli", true});
        doc = error_document("unknown error");
    }
    // The file is written before printing, so the printed document shows either output_path or
    // output_write_error.
    if (!trim(o.output).empty()) write_output_file(doc, trim(o.output));
    print_document(doc);
    // Exit code 0 only when the document's ok is true; error documents and failed operations give
    // 1.
    return {true, json_bool(doc, "ok") ? 0 : 1};
}

} // namespace dz::app
