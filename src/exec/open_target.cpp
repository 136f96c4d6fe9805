/*
 * Decides what a target text names and opens it. A URL goes to the default opener, and an existing
 * path goes to its default handler after the secret-file check. A single installed program name is
 * started, a dotted word without blanks becomes an https address, and anything else is split into
 * words and started as a program. Every program start goes through launch(), which runs the
 * policy's argument-vector analysis before starting the program detached.
 */
#include "exec/open_target.hpp"

#include "core/paths.hpp"
#include "core/text.hpp"
#include "exec/command_line.hpp"
#include "exec/secret_files.hpp"
#include "platform/launcher.hpp"
#include "platform/opener.hpp"
#include "platform/program_names.hpp"
#include "security/policy.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>

namespace dz::exec {

namespace fs = std::filesystem;

namespace {

// "http://...", "https://...", "file://...": a scheme of letters, digits, "+", "." or "-" and "://".
bool has_url_scheme(const std::string& text) {
    std::size_t sep = text.find("://");
    if (sep == std::string::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
        return false;
    for (std::size_t i = 1; i < sep; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '.' && c != '-') return false;
    }
    return true;
}

bool has_blank(const std::string& text) {
    return text.find_first_of(" \t\r\n") != std::string::npos;
}

// An existing file or folder the text names: absolute, "~/...", or relative to the program directory
// or the work root.
std::optional<fs::path> existing_path(const std::string& text) {
    std::error_code ec;
    // Only "~" and "~/..." expand; "~name" is handled as a relative text.
    if (text == "~" || text.starts_with("~/")) {
        fs::path p = text == "~" ? home_dir() : home_dir() / text.substr(2);
        return fs::exists(p, ec) ? std::optional(p) : std::nullopt;
    }
    fs::path p(text);
    if (p.is_absolute()) return fs::exists(p, ec) ? std::optional(p) : std::nullopt;
    // Relative texts are looked up by resolve_existing_source_path; its failure just means no
    // existing path.
    PathResult found = resolve_existing_source_path(Json(text));
    if (found.ok) return found.path;
    return std::nullopt;
}

OpResult launch(const std::vector<std::string>& argv, const std::string& success) {
    // The program gets the words as they are, without a shell: they are judged as such.
    security::Decision d = security::analyze_argv(argv);
    if (!d.allowed) return OpResult::failure(d.reason);
    platform::LaunchResult started = platform::launch_detached(argv);
    if (!started.ok) return OpResult::failure(started.error);
    return OpResult::success(success);
}

std::vector<std::string> program_argv(const std::string& program, const std::vector<std::string>& args) {
    // A program name may map to several words, so the caller's arguments are appended after the
    // whole mapped command.
    std::vector<std::string> argv = platform::platform_program_command(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

OpResult open_url(const std::string& url) {
    platform::LaunchResult opened = platform::open_with_default(url);
    if (!opened.ok) return OpResult::failure(opened.error);
    return OpResult::success("opened url: " + url);
}

} // namespace

bool is_installed_program(const std::string& name) {
    if (platform::is_mapped_program_name(name)) return true;
    // An unmapped name counts as installed when the first word of its command is found by
    // locate_program.
    return !platform::locate_program(platform::platform_program_command(name).front()).empty();
}

OpResult start_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& display) {
    return launch(program_argv(program, args), "opened: " + display);
}

OpResult open_target(const std::string& target) {
    const std::string text = trim(target);
    if (text.empty()) return OpResult::failure("empty target");
    if (has_url_scheme(text)) return open_url(text);

    if (auto path = existing_path(text)) {
        // An existing path is never started as a program; it is only opened, and only after the
        // secret-file check.
        if (auto refusal = secret_refusal(*path)) return OpResult::failure(*refusal);
        platform::LaunchResult opened = platform::open_with_default(path->string());
        if (!opened.ok) return OpResult::failure(opened.error);
        return OpResult::success("opened: " + text);
    }

    // Only a text without blanks can be a program name or a host. A dotted word with no installed
    // program of that name is opened as an https address.
    if (!has_blank(text)) {
        // A program name comes before the bare-host rule, so "notepad.exe" starts the editor.
        if (is_installed_program(text)) return start_program(text, {}, text);
        if (text.find('.') != std::string::npos) return open_url("https://" + text);
    }

    // Quotes group words, so "my app" x starts the program my app with the single argument x.
    std::vector<std::string> words = split_command_words(text);
    if (words.empty()) return OpResult::failure("empty target");
    std::vector<std::string> args(words.begin() + 1, words.end());
    return launch(program_argv(words.front(), args), "started: " + text);
}

} // namespace dz::exec
