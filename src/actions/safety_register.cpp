// Start-up wiring of the safety checks.
#include "actions/safety_register.hpp"

#include "actions/dispatcher.hpp"
#include "actions/registry.hpp"
#include "actions/repeat_guard.hpp"
#include "security/policy.hpp"
#include "tasks/snapshot_registry.hpp"

namespace dz::actions {

namespace {

// The frame hands over the inferred type separately for actions written without one.
Json with_type(const Json& action, const std::string& type) {
    // The action is returned as is when it is not an object, already has a type, or none was
    // passed. For example, {"path":"a"} with type "file" becomes {"path":"a","type":"file"}.
    if (!action.is_object() || action.contains("type") || type.empty()) return action;
    Json copy = action;
    copy["type"] = type;
    return copy;
}

// Only the allowed flag and the reason are mapped; guard info and signature stay empty.
GateDecision permission_gate(const Json& action, const std::string& type) {
    security::PermissionDecision d = security::check_tool_permission(with_type(action, type));
    GateDecision out;
    out.allowed = d.allowed;
    out.reason = d.reason;
    return out;
}

GateDecision repeat_guard_gate(const Json& action, const std::string& type) {
    GuardDecision d = check_action_guard(with_type(action, type));
    GateDecision out;
    out.allowed = d.allowed;
    out.guard_info = d.info;
    out.signature = d.masked_signature; // log lines never carry secrets
    // The reason is filled only on refusal, from the guard's information record.
    if (!d.allowed) out.reason = action_guard_message(d.info);
    return out;
}

} // namespace

void register_safety() {
    // The detector lets the permission decision find the type of actions written without one.
    security::set_action_type_detector([](const Json& action) { return detect_action_type(action); });
    set_permission_gate(permission_gate);
    set_repeat_guard_gate(repeat_guard_gate);
    // Each read takes a fresh guard snapshot, so the fields show the current values.
    tasks::register_runtime_field("action_guard_tracked",
                                  [] { return get_action_guard_snapshot()["tracked"]; });
    tasks::register_runtime_field("action_guard_limit",
                                  [] { return get_action_guard_snapshot()["repeat_limit"]; });
}

} // namespace dz::actions
