#pragma once
// The security policy (security_policy.json) and its checks. Every check answers (allowed, reason).
//
// The policy is read from disk on every check, so a hand edit takes effect with the next action. A damaged
// file never widens what is allowed: when no readable copy exists, the closed policy applies (every tool
// except "message" and "none" refused) until the file is fixed.
#include "core/json.hpp"
#include "core/protected_path.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dz::security {

namespace fs = std::filesystem;

struct Decision {
    bool allowed = true;
    std::string reason;
    explicit operator bool() const { return allowed; }
};

// `check_tool_permission` also answers the policy it decided with (empty when the type is missing).
struct PermissionDecision : Decision {
    Json policy = Json::object();
};

inline constexpr std::string_view SECURITY_POLICY_FILE_NAME = "security_policy.json";

// ---- the policy record -------------------------------------------------------------------------------

// The tool permission names, in file order (31 names, all on by default).
const std::vector<std::string>& default_tool_names();
bool is_known_tool(std::string_view tool);

Json default_security_policy();
// `normalize_security_policy`: the exact shape of the file from any input.
Json normalize_security_policy(const Json& raw);
// Truthiness of a switch value: false, null, 0, "", [], {} and the texts "false", "0", "no", "off" (any
// case, surrounding blanks ignored) are false; everything else is true.
bool switch_value(const Json& value);
// Every tool off except "message", every permission off: what applies while the file is damaged.
Json closed_security_policy();

// ---- the policy file ---------------------------------------------------------------------------------

struct PolicyState {
    Json policy; // normalised; the closed policy when damaged
    bool damaged = false;
    std::string reason; // "security policy file is damaged: …" when damaged
};

fs::path security_policy_file(); // DATA/security_policy.json
// `ensure_security_policy_file`: reads, normalises and rewrites the file when it is not normal. A file
// that cannot be read or parsed (and has no readable backup) is left in place and reported damaged.
PolicyState ensure_security_policy_file(const fs::path& path);
PolicyState load_policy_state(); // of security_policy_file()
// `save_security_policy`: normalises and writes the payload whole; answers the normalised policy.
// `saved` (when given) tells whether the write succeeded.
Json save_security_policy(const fs::path& path, const Json& payload, bool* saved = nullptr);

Json get_security_policy();
Json load_security_policy();            // the same
Json save_security_policy(const Json&); // to security_policy_file()
struct SetPolicyResult {
    bool ok = false;
    std::string message; // "security policy updated"
    Json policy;
};
SetPolicyResult set_security_policy(const Json& payload);

// `summarize_security_policy`: the summary record of the settings payload.
Json summarize_security_policy(const Json& policy);

// ---- tool permissions ----------------------------------------------------------------------------------

Decision is_tool_allowed(const Json& policy, std::string_view action_type);
// The same against the current file (closed when damaged): the check for tools reached outside the
// dispatcher, such as the helpers offered to Python code.
Decision is_tool_allowed(std::string_view tool);

bool is_browser_interactive_allowed(const Json& policy);
bool is_environment_install_allowed(const Json& policy);
bool is_openclaw_import_allowed(const Json& policy);
bool is_delete_allowed(const Json& policy);
// The same against the current file.
bool is_browser_interactive_allowed();
bool is_environment_install_allowed();
bool is_openclaw_import_allowed();
bool is_delete_allowed();

// `check_tool_permission` against the current file.
PermissionDecision check_tool_permission(const Json& action);
// The same decision against a given policy state (pure; for tests and callers holding a policy).
PermissionDecision check_tool_permission(const Json& action, const PolicyState& state);
// The tool name an action is decided under ("shell" -> "command", typeless actions detected, ...); empty
// when none can be found.
std::string permission_tool_name(const Json& action);

// Helpers offered to Python code run their tools without the dispatcher; each maps to the tool whose
// switch governs it (empty for helpers no switch governs).
std::string tool_for_runtime_helper(std::string_view helper_name);
Decision check_runtime_helper(std::string_view helper_name);

// ---- command and code analysis -----------------------------------------------------------------------

// Protected locations as the analysers look for them in text.
struct PathMarkers {
    // Windows-style markers, lower case with backslashes; looked for as plain substrings.
    std::vector<std::string> windows;
    // POSIX system folders; found where a path starts (after a blank, quote, "=" or separator).
    std::vector<std::string> posix;
};
// The markers of this machine: the Windows ones from WINDIR (default "C:\Windows") and the Linux
// system folders.
const PathMarkers& default_path_markers();
// The protected Windows folders under `windir`.
std::vector<std::string> windows_path_markers(std::string_view windir);

// Shell text is judged on the words the shell will run (quotes and escapes removed, every command of
// lists, pipelines and substitutions, through wrappers such as `sudo`, `env`, `xargs` and `sh -c`), and on
// the whole text. A program name computed at run time, and program text piped into an interpreter, are
// refused; Python code found in a command goes through the Python analysis.
Decision analyze_command(std::string_view command_text, const Json& policy, const PathMarkers& markers);
Decision analyze_command(std::string_view command_text, const Json& policy);
Decision analyze_command(std::string_view command_text); // against the current file

// A program started without a shell, with its arguments as they are.
Decision analyze_argv(const std::vector<std::string>& argv, const Json& policy, const PathMarkers& markers);
Decision analyze_argv(const std::vector<std::string>& argv); // against the current file

// Python code is judged on the syntax tree the embedded interpreter reads (python/code_reader.hpp): imports
// and their aliases followed, shell text handed to os.system, subprocess and the like through the command
// analysis. When the interpreter is not available, or for code that does not parse, on the text patterns.
Decision analyze_python(std::string_view code_text, const Json& policy, const PathMarkers& markers);
Decision analyze_python(std::string_view code_text, const Json& policy);
Decision analyze_python(std::string_view code_text);

// ---- protected locations -------------------------------------------------------------------------------

// The system folders and the rule on paths (core/protected_path.hpp), and the same rule on path texts
// (a blank text is not protected).
using dz::is_protected_path;
using dz::protected_system_folders;
bool is_protected_path(std::string_view path_text);
inline bool is_protected_path(const char* path_text) {
    return is_protected_path(std::string_view(path_text));
}
inline bool is_protected_path(const std::string& path_text) {
    return is_protected_path(std::string_view(path_text));
}
// The Windows rule as a pure function: `path_text` made absolute against `cwd` the Windows way and
// case-normalised; protected when it is one of `markers` or lies inside one.
bool is_protected_windows_path(std::string_view path_text, const std::vector<std::string>& markers,
                               std::string_view cwd = "C:\\");

// ---- quarantine --------------------------------------------------------------------------------------

// `resolve_quarantine_dir`: absolute quarantine folder (relative values are joined to the work root).
fs::path resolve_quarantine_dir(const Json& policy, const fs::path& work_root);
// `move_to_quarantine`: moves the file or folder into the quarantine folder without ever replacing an
// existing item; answers the new full path as text, or the failure text (the item then stays in place).
OpResult move_to_quarantine(const fs::path& p, const Json& policy, const fs::path& work_root);
OpResult move_to_quarantine(const fs::path& p); // current policy and work root

} // namespace dz::security
