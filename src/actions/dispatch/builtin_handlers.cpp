// "none", "message" and "batch" on the web side, and the desktop side's "context_memory".
#include "actions/dispatch/builtin_handlers.hpp"

#include "actions/dispatch/dispatcher.hpp"
#include "core/context_store.hpp"
#include "core/text.hpp"

namespace dz::actions {

namespace {

// The "message" field may be missing or null, in which case "text" is used; a string is used as
// is; an object gives its own "message", else its "text"; any other value goes through text_form.
// The result is always trimmed, so {"message":{"text":" hi "}} gives "hi".
std::string message_text(const Json& action) {
    const Json* m = json_get(action, "message");
    if (!m || m->is_null()) return trim(json_str(action, "text"));
    if (m->is_string()) return trim(m->get_ref<const std::string&>());
    if (m->is_object()) {
        std::string inner = trim(json_str(*m, "message"));
        return inner.empty() ? trim(json_str(*m, "text")) : inner;
    }
    return trim(text_form(*m));
}

// An empty message writes no context event but still answers ok, with an empty result; a non-empty
// one is recorded as an assistant event and shortened to 220 characters in "result".
Json run_message(const Json& action, const std::string&) {
    std::string message = message_text(action);
    if (!message.empty()) {
        append_context_event("assistant", message, "message");
    }
    return Json{{"type", "message"}, {"ok", true}, {"result", short_text(std::string_view(message), 220)}};
}

// Each member goes through the full execute_web_action frame, with its own permission check,
// repeat guard and trace. A batch inside a batch re-enters that frame, so the per-thread nesting
// count there limits how deep batches can recurse.
Json run_batch(const Json& action, const std::string&) {
    Json answers = Json::array();
    const Json* list = json_get(action, "actions");
    // Only a real list is unpacked: anything else would read back as this very batch.
    if (!list || !list->is_array()) return answers;
    for (const auto& member : extract_actions_payload(Json{{"type", "batch"}, {"actions", *list}}))
        append_web_answers(answers, execute_web_action(member));
    return answers;
}

} // namespace

// All three are raw handlers, so no glue row shapes their answers. "none" answers null, and both
// execute_actions_for_web and append_web_answers drop a null without adding a result.
std::vector<std::pair<std::string, RawHandler>> builtin_raw_handlers() {
    return {
        {"none", [](const Json&, const std::string&) { return Json(); }},
        {"message", run_message},
        {"batch", run_batch},
    };
}

// The operation is read from the nested "context_memory" object when there is one, else from the
// action itself. A missing or blank operation means "append". Every operation other than "clear",
// including an unknown one, appends "text" and reports "updated". "clear" empties the store first
// and then writes its own event, so the store is never left empty afterwards.
Json run_context_memory_action(const Json& action) {
    const Json* nested = json_get(action, "context_memory");
    const Json& payload = nested && nested->is_object() ? *nested : action;
    std::string op = to_lower(trim(json_str(payload, "action", "append")));
    if (op.empty()) op = "append";
    if (op == "clear") {
        clear_context_store();
        append_context_event("system", "context cleared", "context_memory");
        return Json{{"type", "context_memory"}, {"ok", true}, {"result", "cleared"}};
    }
    append_context_event("system", json_str(payload, "text"), "context_memory");
    return Json{{"type", "context_memory"}, {"ok", true}, {"result", "updated"}};
}

} // namespace dz::actions
