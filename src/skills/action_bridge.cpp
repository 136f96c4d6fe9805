/*
 * Runs one action through the handler registered for its type, or for the fallback type the
 * dispatch rules name. A raw handler receives the action unchanged. Otherwise the type's glue
 * prepares a payload first, and a refusal ends the call before the handler runs.
 */
#include "skills/action_bridge.hpp"

#include "actions/dispatch/registry.hpp"
#include "actions/dispatch/type_rules.hpp"

namespace dz::skills {

OpResult run_registered_action(const std::string& type, const Json& fields, std::optional<bool> details) {
    // Non-object fields become an empty object, and any "type" field is overwritten.
    Json action = fields.is_object() ? fields : Json::object();
    action["type"] = type;
    std::optional<actions::Registration> reg = actions::find_action_handler(type);
    if (!reg)
        if (auto fallback = actions::handler_fallback_type(type))
            reg = actions::find_action_handler(*fallback);
    if (!reg) return OpResult::failure(type + " action is not available in this build");
    if (reg->raw) {
        Json answer = reg->raw(action, type);
        const Json* ok = json_get(answer, "ok");
        // Success only when "ok" is a boolean true; a missing or non-boolean value fails but still
        // returns the answer.
        return OpResult{ok && ok->is_boolean() && ok->get<bool>(), answer};
    }
    actions::TypeGlue glue = reg->glue;
    if (details) glue.details = *details;
    Json payload;
    if (auto refused = actions::prepare_handler_payload(action, type, glue, payload))
        return OpResult::failure(refused->value("result", Json("refused")));
    return reg->handler(actions::HandlerCall{action, payload, type, glue.details});
}

} // namespace dz::skills
