// The frame's two checks, and the repeat guard's fields of the agent-state snapshot.
#include "actions/dispatch/safety_register.hpp"

#include "tasks/snapshot_registry.hpp"

namespace dz::actions {

namespace {

// The frame hands over the inferred type separately for actions written without one.
Json with_type(const Json& action, const std::string& type) {
    if (!action.is_object() || action.contains("type") || type.empty()) return action;
    Json copy = action;
    copy["type"] = type;
    return copy;
}

} // namespace

security::PermissionDecision check_permission(const Json& action, const std::string& type) {
    return security::check_tool_permission(with_type(action, type));
}

GuardDecision check_repeat_guard(const Json& action, const std::string& type) {
    return check_action_guard(with_type(action, type));
}

void register_safety() {
    tasks::register_runtime_field("action_guard_tracked",
                                  [] { return get_action_guard_snapshot()["tracked"]; });
    tasks::register_runtime_field("action_guard_limit",
                                  [] { return get_action_guard_snapshot()["repeat_limit"]; });
}

} // namespace dz::actions
