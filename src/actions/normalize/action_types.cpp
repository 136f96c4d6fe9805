// Type detection, aliases and the placeholder tests.
#include "actions/normalize/action_types.hpp"
#include "actions/dispatch/dispatcher.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "security/action_aliases.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace dz::actions {

namespace {

// Keys whose presence names the type, in the order they are tried.
const std::array<std::string_view, 27> kTypeKeys = {
    "message",     "run",       "command",  "python",       "file",           "workspace_memory",
    "computer",    "gui_agent", "download", "image_search", "image_generate", "browser_task",
    "table",       "office",    "esp",      "alarm",        "lib_call",       "environment",
    "skill",       "schedule",  "calendar", "long_memory",  "context_memory", "browser",
    "interpreter", "notify",    "mcp"};

// Substrings searched for in the lowercased text, so "C:\Path\To\x" matches the second mark.
const std::array<std::string_view, 5> kPlaceholderMarks = {"/path/to/", "\\path\\to\\", "example.py",
                                                           "<path>", "your_file"};
// Whole-command matches after trimming and lowercasing: "python" alone is blocked, "python run.py"
// is not by this list.
const std::array<std::string_view, 6> kPlaceholderCommands = {"python", "python.exe", "py",
                                                              "py.exe", "python3",    "python -m"};

// Python's truthiness, with texts counted after trimming.
bool truthy(const Json* v) {
    // Numbers are tested in their stored kind; arrays and objects are truthy when non-empty.
    if (!v || v->is_null()) return false;
    if (v->is_string()) return !trim(v->get_ref<const std::string&>()).empty();
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number_integer()) return v->get<long long>() != 0;
    if (v->is_number_unsigned()) return v->get<unsigned long long>() != 0;
    if (v->is_number_float()) return v->get<double>() != 0.0;
    return !v->empty();
}

// Present means the key exists with a non-null value, even "" or false.
bool present(const Json& obj, std::string_view key) {
    const Json* v = json_get(obj, key);
    return v && !v->is_null();
}

// Only an actual JSON array counts, not a string or an object.
bool is_list(const Json& obj, std::string_view key) {
    const Json* v = json_get(obj, key);
    return v && v->is_array();
}

} // namespace

const std::vector<std::string>& runtime_action_types() {
    // Built once, on first call; membership is by exact, case-sensitive text, so callers lowercase
    // first.
    static const std::vector<std::string> types = {"ui",
                                                   "cmd",
                                                   "esp",
                                                   "mcp",
                                                   "run",
                                                   "file",
                                                   "none",
                                                   "task",
                                                   "alarm",
                                                   "batch",
                                                   "shell",
                                                   "skill",
                                                   "table",
                                                   "memory",
                                                   "notify",
                                                   "office",
                                                   "python",
                                                   "browser",
                                                   "command",
                                                   "message",
                                                   "calendar",
                                                   "computer",
                                                   "download",
                                                   "function",
                                                   "lib_call",
                                                   "schedule",
                                                   "workflow",
                                                   "gui_agent",
                                                   "environment",
                                                   "interpreter",
                                                   "long_memory",
                                                   "multi_skill",
                                                   "browser_task",
                                                   "image_search",
                                                   "agent_decision",
                                                   "context_memory",
                                                   "image_generate",
                                                   "workspace_memory",
                                                   std::string(UI_CODE_SYNONYM)};
    return types;
}

bool is_runtime_action_type(std::string_view type) {
    const auto& types = runtime_action_types();
    return std::find(types.begin(), types.end(), type) != types.end();
}

std::string canonical_action_type(std::string_view type) {
    // Unknown names are returned lowercased and trimmed rather than rejected.
    std::string t = to_lower(trim(type));
    if (std::optional<std::string_view> canonical = security::action_type_for_alias(t))
        return std::string(*canonical);
    return t;
}

std::string detect_action_type(const Json& action) {
    if (action.is_string()) return "message";
    if (!action.is_object()) return "";
    // A non-blank string "type" wins over every key below; a non-string type is ignored.
    if (const Json* t = json_get(action, "type");
        t && t->is_string() && !trim(t->get_ref<const std::string&>()).empty())
        return canonical_action_type(t->get_ref<const std::string&>());
    // The order matters: {"actions":[…],"command":"ls"} is a batch, because the list test comes
    // before the key table.
    if (present(action, "workflow")) return "workflow";
    if (present(action, "decision")) return "agent_decision";
    if (is_list(action, "actions")) return "batch";
    if (is_list(action, "steps") || is_list(action, "plan")) return "workflow";
    // Presence, not truthiness, decides here: {"run": false} is "run". "message" names the type
    // only when it holds a string.
    for (std::string_view key : kTypeKeys) {
        const Json* v = json_get(action, key);
        if (!v || v->is_null()) continue;
        if (key == "message" && !v->is_string()) continue;
        return std::string(key);
    }
    // Reached only when no table key is present; a "lib" with a function or name makes a lib_call.
    if (truthy(json_get(action, "lib")) &&
        (truthy(json_get(action, "function")) || truthy(json_get(action, "name"))))
        return "lib_call";
    // A non-null "command" has already returned from the table, so in practice this catches a
    // truthy "cmd".
    if (truthy(json_get(action, "command")) || truthy(json_get(action, "cmd"))) return "command";
    // "code" alone means python only without a "ui_code" key, so a UI-code action with a code
    // field is not taken for python.
    if (truthy(json_get(action, "python_code")) || truthy(json_get(action, "python_task")) ||
        (truthy(json_get(action, "code")) && !action.contains("ui_code")))
        return "python";
    // A small object with truthy text, such as {"text":"hi","id":1}, is a message; five or more
    // keys are not.
    if (truthy(json_get(action, "text")) && action.size() <= 4) return "message";
    return "";
}

std::string infer_action_type(const Json& action) {
    std::string type = detect_action_type(action);
    // {"lib":"m","name":"f"} is detected as lib_call and answered here as "function", because only
    // "name" is truthy.
    if (type == "lib_call" && !truthy(json_get(action, "function")) && truthy(json_get(action, "name")))
        return "function";
    return type;
}

// "todo" marks a placeholder only as a value of its own, a "TODO:" note or inside brackets, so real names
// such as "outputs/todo.md" or a todo-list request are not refused.
static bool has_todo_placeholder(std::string_view lowered) {
    static const Regex todo(R"(^\s*todo\s*[:.]?\s*$|["']\s*todo\s*["']|[<\[{(]\s*todo\b[^<>\[\]{}()]*[>\]})])"
                            R"(|(?<![\w./\\-])todo\s*:)");
    return todo.matches(lowered);
}

bool is_placeholder_path(std::string_view path) {
    std::string p = to_lower(path);
    return std::any_of(kPlaceholderMarks.begin(), kPlaceholderMarks.end(),
                       [&p](std::string_view mark) { return p.find(mark) != std::string::npos; }) ||
           has_todo_placeholder(p);
}

bool is_placeholder_command(std::string_view command) {
    // The path test sees the raw command and lowercases it itself; the exact list then needs a
    // trimmed, lowercased copy.
    if (is_placeholder_path(command)) return true;
    std::string c = to_lower(trim(command));
    return std::find(kPlaceholderCommands.begin(), kPlaceholderCommands.end(), c) !=
           kPlaceholderCommands.end();
}

} // namespace dz::actions
