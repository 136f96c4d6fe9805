// The frame's two checks, and the repeat guard's fields of the agent-state snapshot.
#include "actions/dispatch/safety_register.hpp"

#include "actions/dispatch/repeat_guard.hpp"
#include "security/policy.hpp"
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

GateDecision check_permission(const Json& action, const std::string& type) {
    security::PermissionDecision d = security::check_tool_permission(with_type(action, type));
    GateDecision out;
    out.allowed = d.allowed;
    out.reason = d.reason;
    return out;
}

GateDecision check_repeat_guard(const Json& action, const std::string& type) {
    GuardDecision d = check_action_guard(with_type(action, type));
    GateDecision out;
    out.allowed = d.allowed;
    out.guard_info = d.info;
    out.signature = d.masked_signature; // log lines never carry secrets
    if (!d.allowed) out.reason = action_guard_message(d.info);
    return out;
}

void register_safety() {
    tasks::register_runtime_field("action_guard_tracked",
                                  [] { return get_action_guard_snapshot()["tracked"]; });
    tasks::register_runtime_field("action_guard_limit",
                                  [] { return get_action_guard_snapshot()["repeat_limit"]; });
}

} // namespace dz::actions
