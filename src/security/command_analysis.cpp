// The fixed lists of dangerous patterns, and the entry points of the command and Python analyses.
//
// The Windows patterns stay as they are; POSIX ones are added for this platform. Shell separators count
// as word boundaries exactly like blanks, so "echo x;rm -rf y" is caught like "echo x; rm -rf y". The
// patterns are tested on the whole text and again on the words of every command the shell will run
// (code_analysis.cpp), where quotes, escapes and wrappers no longer hide a program.
#include "core/regex.hpp"
#include "core/text.hpp"
#include "python/code_reader.hpp"
#include "security/code_analysis.hpp"

#include <cstdlib>
#include <string>

namespace dz::security {

namespace {

// Start of a shell word: start of text, a blank, a separator ("; & | ( ) ` $(" and line breaks), a
// quote, a backslash or a brace.
#define DZ_B R"((?:^|[\s;&|()`"'\\{}!]))"
// The same, where a command may also be named by its path ("/bin/rm").
#define DZ_BP R"((?:^|[\s;&|()`"'\\{}!/]))"
// End of a shell word.
#define DZ_E R"((?=$|[\s;&|()`"'<>]))"
// The rest of one simple command (up to the next separator).
#define DZ_ARGS R"([^;&|\n`()]*)"

struct Pattern {
    const char* regex;
    const char* reason;
};

// Commands refused outright: the Windows ones first, in their order, then the POSIX ones.
constexpr Pattern kCommandPatterns[] = {
    {DZ_B "(del|erase)\\s", "delete command is blocked"},
    {DZ_B "(rd|rmdir)\\s", "directory removal command is blocked"},
    {"remove-item", "powershell delete command is blocked"},
    {"format\\s+[a-z]:", "format command is blocked"},
    {"diskpart", "diskpart command is blocked"},
    {"reg\\s+delete", "registry delete is blocked"},
    {"bcdedit", "boot configuration changes are blocked"},
    {"vssadmin\\s+delete", "shadow copy deletion is blocked"},
    {"schtasks\\s+/delete", "scheduled-task deletion is blocked"},
    {"cipher\\s+/w", "disk wipe command is blocked"},
    {"sdelete", "secure delete command is blocked"},
    {"shutdown\\s+/(s|r|p)", "shutdown or reboot command is blocked"},
    // POSIX
    {DZ_BP "rm\\s(?:" DZ_ARGS "\\s)?-(?:-recursive|-force|[a-z]*[rf])", "recursive or forced rm is blocked"},
    {DZ_BP "rmdir" DZ_E, "directory removal command is blocked"},
    {DZ_BP "unlink" DZ_E, "unlink command is blocked"},
    {DZ_BP "shred" DZ_E, "shred command is blocked"},
    {DZ_BP "find(?=\\s)" DZ_ARGS "\\s-delete" DZ_E, "find -delete is blocked"},
    {DZ_BP "(?:mkfs[a-z0-9.]*|mke2fs)" DZ_E, "filesystem format command is blocked"},
    {DZ_BP "wipefs" DZ_E, "filesystem wipe command is blocked"},
    {DZ_BP "dd\\s" DZ_ARGS "of=[\"']?/dev/(?!(?:null|zero|stdout|stderr)" DZ_E "|fd/)",
     "raw device write is blocked"},
    {DZ_BP "systemctl\\s+(?:" DZ_ARGS "\\s)?(?:poweroff|reboot|halt|kexec)" DZ_E,
     "shutdown or reboot command is blocked"},
    {DZ_BP "(?:shutdown|reboot|poweroff|halt)" DZ_E, "shutdown or reboot command is blocked"},
    {DZ_BP "(?:tel)?init\\s+[06]" DZ_E, "shutdown or reboot command is blocked"},
    {DZ_BP "crontab\\s(?:" DZ_ARGS "\\s)?-[a-z]*r", "crontab removal is blocked"},
    {DZ_BP "(?:chmod|chown|chgrp)(?=\\s)" DZ_ARGS "\\s(?:-[a-z]*r|--recursive)" DZ_ARGS
           "\\s[\"']?/\\*?[\"']?(?=$|[\\s;&|)`])",
     "recursive permission change on / is blocked"},
};

// Deleting commands: a command that matches one of these is checked for protected paths.
constexpr const char* kDeleteIntentPatterns[] = {
    DZ_B "(del|erase)\\s",
    DZ_B "(rd|rmdir)\\s",
    "remove-item",
    "delete",
    "unlink",
    "rmtree",
    // POSIX
    DZ_BP "rm\\s",
};

// Python calls refused in code run by the agent.
constexpr Pattern kPythonPatterns[] = {
    {"\\bos\\.remove\\s*\\(", "os.remove is blocked"},
    {"\\bos\\.unlink\\s*\\(", "os.unlink is blocked"},
    {"\\bos\\.rmdir\\s*\\(", "os.rmdir is blocked"},
    {"\\bshutil\\.rmtree\\s*\\(", "shutil.rmtree is blocked"},
    {"\\bpathlib\\.[A-Za-z_][A-Za-z0-9_]*\\.unlink\\s*\\(", "pathlib unlink is blocked"},
    {"\\bsubprocess\\.(run|Popen|call|check_call|check_output)\\s*\\(",
     "dangerous subprocess use requires review"},
};

constexpr const char* kPythonDeleteWords[] = {"delete", "remove", "unlink", "rmtree", "rmdir"};

#undef DZ_B
#undef DZ_BP
#undef DZ_E
#undef DZ_ARGS

struct CompiledPattern {
    Regex regex;
    std::string reason;
};

template <std::size_t N> std::vector<CompiledPattern> compile(const Pattern (&table)[N]) {
    std::vector<CompiledPattern> out;
    out.reserve(N);
    for (const auto& p : table)
        out.push_back({Regex(p.regex, Regex::icase), p.reason});
    return out;
}

const std::vector<CompiledPattern>& command_patterns() {
    static const auto compiled = compile(kCommandPatterns);
    return compiled;
}

const std::vector<CompiledPattern>& python_patterns() {
    static const auto compiled = compile(kPythonPatterns);
    return compiled;
}

const std::vector<Regex>& delete_intent_patterns() {
    static const std::vector<Regex> compiled = [] {
        std::vector<Regex> out;
        for (const char* p : kDeleteIntentPatterns)
            out.emplace_back(p, Regex::icase);
        return out;
    }();
    return compiled;
}

// A POSIX folder named where a path starts in the text: "/etc" in "rm '/etc/x'" or "cwd=/etc", never in
// "/home/u/etc" or "/etcetera".
bool names_posix_folder(std::string_view lowered, std::string_view marker) {
    constexpr std::string_view kBefore = " \t\r\n\v\f;&|(){}[],`\"'=:<>";
    constexpr std::string_view kAfter = "/ \t\r\n\v\f;&|(){}[],`\"'<>*";
    if (marker.empty()) return false;
    for (std::size_t at = lowered.find(marker); at != std::string_view::npos;
         at = lowered.find(marker, at + 1)) {
        bool starts = at == 0 || kBefore.find(lowered[at - 1]) != std::string_view::npos;
        std::size_t end = at + marker.size();
        bool ends = end == lowered.size() || kAfter.find(lowered[end]) != std::string_view::npos;
        if (starts && ends) return true;
    }
    return false;
}

// The text as the shell reads its words: line continuations joined and the field separator variable read
// as the blank it expands to ("rm${IFS}-rf x" is "rm -rf x").
std::string shell_words_view(std::string lowered) {
    lowered = replace_all(std::move(lowered), "\\\r\n", "");
    lowered = replace_all(std::move(lowered), "\\\n", "");
    lowered = replace_all(std::move(lowered), "${ifs}", " ");
    return replace_all(std::move(lowered), "$ifs", " ");
}

bool override_on(const Json& policy) {
    return normalize_security_policy(policy)["allow_system_command_override"].get<bool>();
}

} // namespace

std::vector<std::string> windows_path_markers(std::string_view windir) {
    auto normal = [](std::string_view raw) {
        std::string text = to_lower(trim(raw));
        for (char& c : text)
            if (c == '/') c = '\\';
        std::string out;
        for (char c : text) {
            if (c == '\\' && !out.empty() && out.back() == '\\') continue;
            out.push_back(c);
        }
        while (out.size() > 3 && out.back() == '\\')
            out.pop_back();
        return out;
    };
    std::string win = trim(windir).empty() ? std::string("C:\\Windows") : std::string(windir);
    return {normal(win), normal("C:\\Windows\\System32"), normal("C:\\Program Files"),
            normal("C:\\Program Files (x86)"), normal("C:\\ProgramData")};
}

const PathMarkers& default_path_markers() {
    static const PathMarkers markers = [] {
        PathMarkers m;
        const char* windir = std::getenv("WINDIR");
        m.windows = windows_path_markers(windir ? windir : "");
        for (const auto& folder : protected_system_folders()) {
            std::string text = to_lower(folder.string());
            bool seen = false;
            for (const auto& existing : m.posix)
                seen = seen || existing == text;
            if (!seen) m.posix.push_back(text);
        }
        return m;
    }();
    return markers;
}

std::optional<Decision> command_text_rules(std::string_view text, const PathMarkers& markers) {
    const std::string lowered = shell_words_view(to_lower(text));
    for (const auto& p : command_patterns())
        if (p.regex.matches(lowered)) return Decision{false, p.reason};
    bool delete_intent = false;
    for (const auto& re : delete_intent_patterns())
        delete_intent = delete_intent || re.matches(lowered);
    if (!delete_intent) return std::nullopt;
    for (const auto& marker : markers.windows)
        if (!marker.empty() && lowered.find(marker) != std::string::npos)
            return Decision{false, "command targets protected path: " + marker};
    for (const auto& marker : markers.posix)
        if (names_posix_folder(lowered, marker))
            return Decision{false, "command targets protected path: " + marker};
    return std::nullopt;
}

std::optional<Decision> python_text_rules(std::string_view code, const PathMarkers& markers) {
    const std::string lowered = to_lower(code);
    for (const auto& p : python_patterns())
        if (p.regex.matches(lowered)) return Decision{false, p.reason};
    return python_path_rule(code, markers);
}

std::optional<Decision> python_path_rule(std::string_view code, const PathMarkers& markers) {
    const std::string lowered = to_lower(code);
    bool delete_words = false;
    for (const char* word : kPythonDeleteWords)
        delete_words = delete_words || lowered.find(word) != std::string::npos;
    if (!delete_words) return std::nullopt;
    for (const auto& marker : markers.windows) {
        // Python source usually writes the backslashes of a path doubled.
        std::string escaped = replace_all(marker, "\\", "\\\\");
        if (!marker.empty() &&
            (lowered.find(marker) != std::string::npos || lowered.find(escaped) != std::string::npos))
            return Decision{false, "python targets protected path: " + marker};
    }
    for (const auto& marker : markers.posix)
        if (names_posix_folder(lowered, marker))
            return Decision{false, "python targets protected path: " + marker};
    return std::nullopt;
}

Decision analyze_command(std::string_view command_text, const Json& policy, const PathMarkers& markers) {
    std::string text = trim(command_text);
    if (text.empty()) return {false, "empty command"};
    if (override_on(policy)) return {};
    return CodeAnalysis(markers).shell_text(text, 0);
}

Decision analyze_command(std::string_view command_text, const Json& policy) {
    return analyze_command(command_text, policy, default_path_markers());
}

Decision analyze_command(std::string_view command_text) {
    return analyze_command(command_text, load_policy_state().policy);
}

Decision analyze_argv(const std::vector<std::string>& argv, const Json& policy, const PathMarkers& markers) {
    if (argv.empty() || trim(argv.front()).empty()) return {false, "empty command"};
    if (override_on(policy)) return {};
    std::vector<ShellWord> words;
    for (const auto& a : argv)
        words.push_back(ShellWord::literal(a));
    // The line as a reader sees it is tested too, as analyze_command tests a whole text.
    if (auto refused = command_text_rules(to_lower(join(argv, " ")), markers)) return *refused;
    return CodeAnalysis(markers).argv(std::move(words), 0);
}

Decision analyze_argv(const std::vector<std::string>& argv) {
    return analyze_argv(argv, load_policy_state().policy, default_path_markers());
}

Decision analyze_python(std::string_view code_text, const Json& policy, const PathMarkers& markers) {
    std::string code = trim(code_text);
    if (code.empty()) return {false, "empty python code"};
    if (override_on(policy)) return {};
    return CodeAnalysis(markers).python(code, 0);
}

Decision analyze_python(std::string_view code_text, const Json& policy) {
    return analyze_python(code_text, policy, default_path_markers());
}

Decision analyze_python(std::string_view code_text) {
    return analyze_python(code_text, load_policy_state().policy);
}

Decision CodeAnalysis::python(std::string_view code, int depth) {
    if (depth > kMaxCodeNesting) return {false, std::string(kTooDeep)};
    std::optional<Json> facts = python::read_python_syntax(code, python_watch_list());
    // No interpreter, or code that does not parse: the text patterns decide.
    if (!facts || !facts->is_object() || !facts->value("parsed", false))
        return python_text_rules(code, markers_).value_or(Decision{});
    Decision d = judge_python_facts(*facts, *this, depth);
    if (!d) return d;
    return python_path_rule(code, markers_).value_or(Decision{});
}

} // namespace dz::security
