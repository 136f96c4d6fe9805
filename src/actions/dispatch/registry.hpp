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

// The payload is prepared by the frame: for "command" the resolved "command" (after the placeholder
// check), "cwd" (default "") and "timeout" (default 90); for "python"/"task" the resolved "code" and
// "persist" (persist or reuse_session); for "lib_call"/"function" "function" (from "name" for function),
// "args" (default []) and "kwargs" (default {}); for "browser"/"interpreter" the resolved "task".
struct HandlerCall {
    const Json& action;  // the whole action, with its type set
    const Json& payload; // per the type's glue: nested object, the action itself, or both merged
    const std::string& type;
    bool details; // the glue asks for the detailed (structured) result
};

// An ordinary handler answers (ok, result); the dispatcher builds the ActionResult from it.
using Handler = std::function<OpResult(const HandlerCall&)>;
// A raw handler builds the ActionResult itself: an object, a list of them, or null for "no result".
using RawHandler = std::function<Json(const Json& action, const std::string& type)>;

// Per-type glue of the web-side executor. The glue of every known type is a fixed table in the actions
// module (glue_table.cpp); registering a handler without glue picks the table's row for its type.
struct TypeGlue {
    enum class Form { text, json };
    // What the handler gets as `payload`: the object under the type's name (else the action), the action
    // itself, or the action with the object under the type's name merged over it.
    enum class Payload { nested, flat, merged };
    std::size_t result_limit = 320; // T320 in "result"
    Form context_form = Form::text; // Tn or Jn for the context event text
    std::size_t context_limit = 400;
    std::string context_prefix;     // e.g. "file executed(web): "; "{type}", "{lib}", "{function}" filled in
    std::string context_event_type; // e.g. "file_exec"; empty: no context event
    bool details = false;
    bool include_data = true; // "data" = structured result or null
    Payload payload = Payload::nested;
    bool always_ok = false;   // "ok" is true once the handler ran (browser, interpreter)
    std::string result_type;  // non-empty: the ActionResult's "type" (command, shell, cmd -> "command")
    bool run_summary = false; // "result": the run's "error", else "message", else "executed {n} step(s)"
};

// The table row of a known type (aliases applied); nullopt for types without glue.
std::optional<TypeGlue> builtin_type_glue(std::string_view type);

struct Registration {
    std::string type;
    Handler handler; // set for ordinary handlers
    RawHandler raw;  // set for raw handlers
    TypeGlue glue;
};

// Without glue, the table row of the type applies (a plain default row for types outside the table).
void register_action_handler(const std::string& type, Handler handler,
                             std::optional<TypeGlue> glue = std::nullopt);
void register_raw_action_handler(const std::string& type, RawHandler handler);
std::optional<Registration> find_action_handler(std::string_view type);
void unregister_action_handler(std::string_view type); // tests
void clear_action_handlers();                          // tests

} // namespace dz::actions
