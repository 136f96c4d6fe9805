// Tool switches and the permission decision for one action.
#include "core/text.hpp"
#include "security/action_aliases.hpp"
#include "security/policy.hpp"
#include "security/tool_switch.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace dz::security {

namespace {

// Keys that name the type of an action without "type", used until the action layer installs its detector.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kTypeKeys = {{
    {"workflow", "workflow"},
    {"agent_decision", "agent_decision"},
    {"decision", "agent_decision"},
    {"batch", "batch"},
    {"message", "message"},
    {"run", "run"},
    {"command", "command"},
    {"python", "python"},
    {"file", "file"},
    {"workspace_memory", "workspace_memory"},
    {"computer", "computer"},
    {"gui_agent", "gui_agent"},
    {"download", "download"},
    {"image_search", "image_search"},
    {"browser_task", "browser_task"},
    {"table", "table"},
    {"office", "office"},
    {"esp", "esp"},
    {"lib_call", "lib_call"},
    {"environment", "environment"},
    {"skill", "skill"},
    {"alarm", "alarm"},
    {"schedule", "schedule"},
    {"calendar", "calendar"},
    {"long_memory", "long_memory"},
}};

// Step operations that count as interactive browsing. The op is lowercased and trimmed by
// operation_of before the exact match, so a step with "Click" matches "click".
constexpr std::array<std::string_view, 13> kInteractiveBrowserOps = {
    "fill",       "goto",         "open",          "click",       "press", "open_url",   "wait_for",
    "screenshot", "extract_text", "close_browser", "browser_use", "agent", "interactive"};
// These operations count as interactive only when the same step also sets both "open" and
// "interactive" to on; either one alone does not.
constexpr std::array<std::string_view, 3> kResultOpeningOps = {"open_result", "choose_result", "use_result"};
// Environment operations refused while environment installs are off; every other environment
// operation still passes.
constexpr std::array<std::string_view, 4> kEnvironmentInstallOps = {"install_package", "install_program",
                                                                    "ensure_python", "ensure_pip"};
// Skill operations refused while skill import is off; other skill operations pass.
constexpr std::array<std::string_view, 2> kOpenclawImportOps = {"import_openclaw", "import_openclaw_skill"};

// Helpers of the skill runtime and the tool whose switch governs each.
constexpr std::array<std::pair<std::string_view, std::string_view>, 31> kHelperTools = {{
    {"run_action", "run"},
    {"read_text_file", "file"},
    {"write_text_file", "file"},
    {"load_json_file", "file"},
    {"save_json_file", "file"},
    {"run_shell", "command"},
    {"run_shell_session", "command"},
    {"run_python_session", "python"},
    {"file_action", "file"},
    {"computer_action", "computer"},
    {"browser_task_action", "browser_task"},
    {"download_action", "download"},
    {"image_search_action", "image_search"},
    {"image_generate_action", "image_generate"},
    {"table_action", "table"},
    {"office_action", "office"},
    {"workspace_memory_action", "workspace_memory"},
    {"notify_action", "notify"},
    {"mcp_action", "mcp"},
    {"remember_long_term", "long_memory"},
    {"environment_action", "environment"},
    {"lib_call", "lib_call"},
    {"create_skill", "skill"},
    {"inspect_skill", "skill"},
    {"skill_action", "skill"},
    {"inspect_openclaw_skill", "skill"},
    {"import_openclaw_skill_action", "skill"},
    {"restore_skill", "skill"},
    {"refresh_skills", "skill"},
    {"list_skill_catalog", "skill"},
    {"append_context_event", "context_memory"},
}};

// Linear, exact and case-sensitive search, so callers lowercase the value first.
template <class Table> bool contains(const Table& table, std::string_view value) {
    return std::find(table.begin(), table.end(), value) != table.end();
}

// The tool whose switch governs a type: the action aliases, and two names only the permission decision
// folds: "function" is a skill function called by name, and "task" runs Python code.
std::string resolve_alias(std::string name) {
    // These two names are tested before the alias table, so an alias entry for either of them
    // would never be reached.
    if (name == "function") return "lib_call";
    if (name == "task") return "python";
    // A name the alias table does not know passes through unchanged, e.g. "browser_task" stays
    // "browser_task".
    if (std::optional<std::string_view> canonical = action_type_for_alias(name))
        return std::string(*canonical);
    return name;
}

// A missing key or a null value gives "". Strings come back as stored, untrimmed. Any other value
// comes back as text_form renders it.
std::string text_of(const Json& obj, std::string_view key) {
    const Json* value = json_get(obj, key);
    if (!value || value->is_null()) return "";
    return value->is_string() ? value->get<std::string>() : text_form(*value);
}

// Text that is only whitespace counts as empty.
bool non_empty(const Json& obj, std::string_view key) {
    return !trim(text_of(obj, key)).empty();
}

// The object stored under `key` when it is one, else the action itself.
const Json& nested_or_self(const Json& action, std::string_view key) {
    // For {"browser_task": {"steps": [...]}} the inner object is used; for {"type":
    // "browser_task", "steps": [...]} the action itself is used.
    const Json* nested = json_get(action, key);
    return nested && nested->is_object() ? *nested : action;
}

// The first listed key whose value is a string that is non-empty after trimming wins, lowercased.
// Non-string values are skipped, so {"action": 3, "op": " Click "} gives "click". The result is
// empty when no key qualifies.
std::string operation_of(const Json& payload, std::initializer_list<std::string_view> keys) {
    for (auto key : keys) {
        const Json* value = json_get(payload, key);
        if (value && value->is_string()) {
            std::string op = to_lower(trim(value->get<std::string>()));
            if (!op.empty()) return op;
        }
    }
    return "";
}

Decision refuse(std::string reason) {
    return Decision{false, std::move(reason)};
}

// The first step of a browser task that needs interactive browsing; empty when none does.
std::string first_interactive_browser_step(const Json& payload) {
    // "actions" is read only when "steps" is missing or is not an array.
    const Json* steps = json_get(payload, "steps");
    if (!steps || !steps->is_array()) steps = json_get(payload, "actions");
    if (!steps || !steps->is_array()) return "";
    for (const auto& step : *steps) {
        if (step.is_string()) return "browser_use"; // the runner hands plain-text steps to the browser agent
        // Steps that are neither text nor objects, such as numbers or nested arrays, are skipped.
        if (!step.is_object()) continue;
        std::string op = operation_of(step, {"action", "op", "operation"});
        if (op.empty()) continue;
        if (contains(kInteractiveBrowserOps, op)) return op;
        // {"op": "open_result", "open": true, "interactive": true} is returned as interactive,
        // while the same step with only "open" set is passed over.
        if (contains(kResultOpeningOps, op)) {
            auto open = step.find("open");
            auto interactive = step.find("interactive");
            if (open != step.end() && interactive != step.end() && switch_value(*open) &&
                switch_value(*interactive))
                return op;
        }
    }
    return "";
}

// The policy is normalised on every call. A key that is missing or holds a non-boolean gives the
// fallback.
bool policy_flag(const Json& policy, std::string_view key, bool fallback) {
    Json normal = normalize_security_policy(policy);
    auto it = normal.find(key);
    return it != normal.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The type of an action written without "type", from the fixed key list. The executor frame hands its
// own, fuller detection in the action's "type"; an action neither names is refused as "missing action type".
std::string fallback_action_type(const Json& action) {
    // Keys are tried in table order, so an action holding both "batch" and "run" is typed "batch".
    // A key whose value is null does not count.
    if (!action.is_object()) return "";
    for (const auto& [key, type] : kTypeKeys) {
        auto it = action.find(key);
        if (it != action.end() && !it->is_null()) return std::string(type);
    }
    // A library call is recognised only after no table key matched, and it needs a non-blank "lib"
    // plus a non-blank "function" or "name".
    if (non_empty(action, "lib") && (non_empty(action, "function") || non_empty(action, "name")))
        return "lib_call";
    return "";
}

} // namespace

// A non-blank "type" always wins over the key list. Either source is trimmed and lowercased before
// the alias is folded, so {"type": " Task "} becomes "python".
std::string permission_tool_name(const Json& action) {
    if (!action.is_object()) return "";
    std::string name = to_lower(trim(text_of(action, "type")));
    if (name.empty()) name = to_lower(trim(fallback_action_type(action)));
    return resolve_alias(std::move(name));
}

// A name that is_tool_allowed does not know as a tool returns a default Decision, the same value
// check_tool_permission ends with when it allows. Known tools are decided by their entry under
// tool_permissions in the normalised policy.
Decision is_tool_allowed(const Json& policy, std::string_view action_type) {
    std::string name = to_lower(trim(action_type));
    if (name.empty()) return refuse("missing action type");
    // "multi_skill" is governed by the workflow switch.
    if (name == "multi_skill") name = "workflow";
    if (!is_known_tool(name)) return {};
    Json normal = normalize_security_policy(policy);
    if (normal["tool_permissions"][name].get<bool>()) return {};
    return refuse("tool blocked by policy: " + name);
}

// The policy state is loaded at each call. While it is damaged, every tool except "message" and
// "none" is refused with the damage reason. Those two still go through the normal switch check.
Decision is_tool_allowed(std::string_view tool) {
    PolicyState state = load_policy_state();
    std::string name = to_lower(trim(tool));
    if (state.damaged && name != "message" && name != "none") return refuse(state.reason);
    return is_tool_allowed(state.policy, name);
}

// The lambda receives the tool name at call time and goes through the policy-loading
// is_tool_allowed. Its result is returned as the pair (allowed, reason).
python::ToolSwitch tool_switch(std::string tool) {
    return {std::move(tool), [](std::string_view name) {
                Decision d = is_tool_allowed(name);
                return std::make_pair(d.allowed, std::move(d.reason));
            }};
}

// Interactive browsing, environment installs and skill import default to allowed when the policy
// holds no boolean for them. File delete defaults to refused.
bool is_browser_interactive_allowed(const Json& policy) {
    return policy_flag(policy, "allow_browser_interactive", true);
}
bool is_environment_install_allowed(const Json& policy) {
    return policy_flag(policy, "allow_environment_install", true);
}
bool is_openclaw_import_allowed(const Json& policy) {
    return policy_flag(policy, "allow_openclaw_skill_import", true);
}
bool is_delete_allowed(const Json& policy) {
    return policy_flag(policy, "allow_file_delete", false);
}

// These read the loaded policy even when its state is damaged; only the tool checks apply the
// damage refusal.
bool is_browser_interactive_allowed() {
    return is_browser_interactive_allowed(load_policy_state().policy);
}
bool is_environment_install_allowed() {
    return is_environment_install_allowed(load_policy_state().policy);
}
bool is_openclaw_import_allowed() {
    return is_openclaw_import_allowed(load_policy_state().policy);
}
bool is_delete_allowed() {
    return is_delete_allowed(load_policy_state().policy);
}

// The checks run in this order: missing type, damaged policy, tool switch, then the per-tool
// sub-checks. A non-object action is treated as an empty object, so it is refused as "missing
// action type".
PermissionDecision check_tool_permission(const Json& raw_action, const PolicyState& state) {
    static const Json kEmpty = Json::object();
    const Json& action = raw_action.is_object() ? raw_action : kEmpty;
    PermissionDecision out;
    std::string name = permission_tool_name(action);
    if (name.empty()) {
        out.allowed = false;
        out.reason = "missing action type";
        return out;
    }
    // The policy is attached before any later refusal, so every answer past the missing-type case
    // shows the policy it was judged by.
    out.policy = state.policy;
    auto finish = [&out](Decision d) {
        out.allowed = d.allowed;
        out.reason = std::move(d.reason);
        return out;
    };
    if (state.damaged && name != "message" && name != "none") return finish(refuse(state.reason));
    if (Decision d = is_tool_allowed(state.policy, name); !d) return finish(std::move(d));

    const bool interactive_ok = is_browser_interactive_allowed(state.policy);
    // "browser" and "interpreter" are refused outright while interactive browsing is off.
    // "browser_task" is instead examined flag by flag and step by step below.
    if ((name == "browser" || name == "interpreter") && !interactive_ok)
        return finish(refuse("interactive browser tool blocked by policy"));
    if (name == "browser_task" && !interactive_ok) {
        const Json& payload = nested_or_self(action, "browser_task");
        auto interactive = payload.find("interactive");
        // A task-level "interactive" switch refuses before any step is looked at.
        if (interactive != payload.end() && switch_value(*interactive))
            return finish(refuse("interactive browser steps blocked by policy"));
        if (std::string op = first_interactive_browser_step(payload); !op.empty())
            return finish(refuse("interactive browser step blocked by policy: " + op));
    }
    if (name == "environment" && !is_environment_install_allowed(state.policy)) {
        // The operation is read from "operation", then "action". For example, {"type":
        // "environment", "environment": {"operation": "Ensure_Pip"}} gives "ensure_pip" and is
        // refused.
        std::string op = operation_of(nested_or_self(action, "environment"), {"operation", "action"});
        if (contains(kEnvironmentInstallOps, op))
            return finish(refuse("environment install blocked by policy"));
    }
    if (name == "skill" && !is_openclaw_import_allowed(state.policy)) {
        std::string op = operation_of(nested_or_self(action, "skill"), {"operation", "action"});
        if (contains(kOpenclawImportOps, op))
            return finish(refuse("openclaw skill import blocked by policy"));
    }
    return finish(Decision{});
}

// This form checks for a missing type before loading the policy state, which the overload it calls
// would load as well.
PermissionDecision check_tool_permission(const Json& action) {
    // A missing type is decided before the file is read, so the answer carries no policy then.
    if (permission_tool_name(action.is_object() ? action : Json::object()).empty()) {
        PermissionDecision out;
        out.allowed = false;
        out.reason = "missing action type";
        return out;
    }
    return check_tool_permission(action, load_policy_state());
}

// Exact, case-sensitive lookup; an unknown helper gives "".
std::string tool_for_runtime_helper(std::string_view helper_name) {
    for (const auto& [helper, tool] : kHelperTools)
        if (helper == helper_name) return std::string(tool);
    return "";
}

// Helpers outside the table are allowed without reading the policy. Known helpers go through the
// policy-loading check, so a damaged policy refuses them too.
Decision check_runtime_helper(std::string_view helper_name) {
    std::string tool = tool_for_runtime_helper(helper_name);
    if (tool.empty()) return {};
    return is_tool_allowed(tool);
}

} // namespace dz::security
