#pragma once
// The table type -> handler through which the dispatcher reaches the capabilities without depending on
// them. Each capability registers its handlers in one register_* function that the app calls at start-up.
// A type nobody registered answers a clear "not available" failure.
#include "core/json.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dz::actions {

struct HandlerCall {
    const Json& action;  // the whole action, with its type set
    const Json& payload; // the object under the type's own name when that is an object, else the action
    const std::string& type;
    bool details; // the glue asks for the detailed (structured) result
};

// An ordinary handler answers (ok, result); the dispatcher builds the ActionResult from it.
using Handler = std::function<OpResult(const HandlerCall&)>;
// A raw handler builds the ActionResult itself: an object, a list of them, or null for "no result".
using RawHandler = std::function<Json(const Json& action, const std::string& type)>;

// Per-type glue of the web-side executor.
struct TypeGlue {
    enum class Form { text, json };
    std::size_t result_limit = 320; // T320 in "result"
    Form context_form = Form::text; // Tn or Jn for the context event text
    std::size_t context_limit = 400;
    std::string context_prefix;     // e.g. "file executed(web): "
    std::string context_event_type; // e.g. "file_exec"; empty: no context event
    bool details = false;
    bool include_data = true; // "data" = structured result or null
};

struct Registration {
    std::string type;
    Handler handler; // set for ordinary handlers
    RawHandler raw;  // set for raw handlers
    TypeGlue glue;
};

void register_action_handler(const std::string& type, Handler handler, TypeGlue glue = {});
void register_raw_action_handler(const std::string& type, RawHandler handler);
std::optional<Registration> find_action_handler(std::string_view type);
void unregister_action_handler(std::string_view type); // tests

// Where spoken messages go; the voice module installs the real sink. Default: nothing is spoken.
void set_speak_sink(std::function<void(const std::string&)> sink);
void speak(const std::string& text);

// Checks of the frame, installed by the safety module. Unset: everything is allowed.
struct GateDecision {
    bool allowed = true;
    std::string reason;    // refusal text (the guard's message for the repeat guard)
    Json guard_info;       // guard information record, for repeat-guard refusals
    std::string signature; // guard signature, for the log line
};
using Gate = std::function<GateDecision(const Json& action, const std::string& type)>;
void set_permission_gate(Gate gate);
void set_repeat_guard_gate(Gate gate);
GateDecision check_permission(const Json& action, const std::string& type);
GateDecision check_repeat_guard(const Json& action, const std::string& type);

} // namespace dz::actions
