// The action list of a payload (`extract_actions_payload`).
#include "actions/dispatch/dispatcher.hpp"
#include "actions/normalize/action_limits.hpp"
#include "actions/normalize/normalize.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace dz::actions {

namespace {

// Wraps a bare text as a message action: "hi" becomes {"type":"message","message":"hi"}.
Json message_action(const Json& text) {
    return Json{{"type", "message"}, {"message", text}};
}

// Objects and texts of a list; texts become message actions only at the top level.
Json members(const Json& list, bool texts_as_messages) {
    // Members that are neither objects nor strings (numbers, null, nested arrays) are dropped.
    Json out = Json::array();
    for (const auto& item : list) {
        if (item.is_object())
            out.push_back(item);
        else if (item.is_string())
            out.push_back(texts_as_messages ? message_action(item) : item);
    }
    return out;
}

// The type is trimmed and lowercased first. workflow, multi_skill and agent_decision stay whole as
// one action, so their inner steps keep their structure. A batch, or any object with an "actions",
// "controls" or "items" array (checked in that order), becomes that list's objects and texts.
// Anything else is a one-action list.
Json from_object(const Json& obj) {
    std::string type = to_lower(trim(json_str(obj, "type")));
    if (type == "workflow" || type == "multi_skill" || type == "agent_decision") return Json::array({obj});
    if (type == "batch") {
        if (const Json* list = json_get(obj, "actions"); list && list->is_array())
            return members(*list, false);
    }
    for (const char* key : {"actions", "controls", "items"})
        if (const Json* list = json_get(obj, key); list && list->is_array()) return members(*list, false);
    return Json::array({obj});
}

} // namespace

Json extract_actions_payload(const Json& payload) {
    if (payload.is_null()) return Json::array();
    if (payload.is_string()) return Json::array({message_action(payload)});
    if (!payload.is_object() && !payload.is_array()) return Json::array();
    // Deep input is refused before any normalization runs, with a warning, as an empty list.
    if (json_depth(payload, MAX_PAYLOAD_DEPTH) > MAX_PAYLOAD_DEPTH) {
        log_warn("[ACTIONS][too_deep] payload nests deeper than " + std::to_string(MAX_PAYLOAD_DEPTH) +
                     " levels; skipped",
                 "agent");
        return Json::array();
    }
    try {
        if (payload.is_array()) {
            Json list = Json::array();
            // Object members are normalized one by one and other members pass through; members()
            // then drops non-objects and turns texts into messages.
            for (const auto& item : payload)
                list.push_back(item.is_object() ? normalize_agent_output(item) : item);
            return members(list, true);
        }
        Json normalized = normalize_agent_output(payload);
        if (normalized.is_array()) return members(normalized, true);
        if (normalized.is_string()) return Json::array({message_action(normalized)});
        if (!normalized.is_object()) return Json::array();
        return from_object(normalized);
    } catch (const NormalizationDepthError& e) {
        log_exception_safe("ACTIONS][normalize_depth", e, "agent", "WARN");
        return Json::array();
    }
}

} // namespace dz::actions
