// Web-side rules of single types, applied by the frame before the handler runs.
#include "actions/dispatch/type_rules.hpp"

#include "actions/dispatch/dispatcher.hpp"
#include "actions/normalize/action_types.hpp"
#include "core/text.hpp"

#include <array>

namespace dz::actions {

namespace {

// Linux form of the immediate forced power-off that a bare "shutdown" stands for.
constexpr std::string_view kShutdownCommand = "shutdown -h now";

// A type without a handler of its own borrows the one named on the right; handler_fallback_type
// answers nothing for any other type.
const std::array<std::pair<std::string_view, std::string_view>, 3> kHandlerFallbacks = {{
    {"task", "python"},
    {"function", "lib_call"},
    {"interpreter", "browser"},
}};

// A missing or null value gives ""; non-strings go through text_form. The text is not trimmed.
std::string text_of(const Json& obj, std::string_view key) {
    const Json* v = json_get(obj, key);
    if (!v || v->is_null()) return "";
    return v->is_string() ? v->get_ref<const std::string&>() : text_form(*v);
}

// The first value that is non-blank after trimming, returned trimmed.
std::string first_text(const Json& obj, std::initializer_list<std::string_view> keys) {
    for (auto key : keys) {
        std::string v = trim(text_of(obj, key));
        if (!v.empty()) return v;
    }
    return "";
}

// The failed-result shape that prepare_handler_payload answers instead of running the handler.
Json fail(const std::string& type, const std::string& text) {
    return Json{{"type", type}, {"ok", false}, {"result", text}};
}

std::optional<Json> prepare_command(Json& payload) {
    std::string command = first_text(payload, {"command", "cmd"});
    // The placeholder test runs before the shutdown rewrite, on the trimmed text.
    if (is_placeholder_command(command)) return fail("command", "blocked placeholder command: " + command);
    std::string lowered = to_lower(command);
    // Only the bare word, in any case, is rewritten; "shutdown /s" stays as written.
    if (lowered == "shutdown" || lowered == "shutdown.exe") command = std::string(kShutdownCommand);
    // The trimmed command is written under "command" even when it came from "cmd", so the handler
    // reads one key.
    payload["command"] = command;
    if (!payload.contains("cwd") || payload["cwd"].is_null()) payload["cwd"] = "";
    // A missing or null cwd becomes "" and a missing or null timeout becomes 90; values already
    // set are kept.
    if (!payload.contains("timeout") || payload["timeout"].is_null()) payload["timeout"] = 90;
    return std::nullopt;
}

std::optional<Json> prepare_python(const std::string& type, Json& payload) {
    std::string code;
    for (const char* key : {"python_code", "code", "python_task"}) {
        std::string v = text_of(payload, key);
        // A key counts only if it is non-blank after trimming, but the code is stored untrimmed,
        // keeping leading indentation.
        if (!trim(v).empty()) {
            code = v;
            break;
        }
    }
    if (code.empty()) return fail(type, "no code");
    payload["code"] = code;
    // Either flag turns persistence on.
    payload["persist"] = json_bool(payload, "persist") || json_bool(payload, "reuse_session");
    return std::nullopt;
}

std::optional<Json> prepare_run(Json& payload) {
    std::string command = first_text(payload, {"command", "cmd"});
    std::string target = first_text(payload, {"target", "path", "url"});
    // Any one placeholder among the command, target, path or url blocks the whole action; the
    // message shows the first non-blank target or "-".
    bool blocked = (!command.empty() && is_placeholder_command(command));
    for (const char* key : {"target", "path", "url"}) {
        std::string v = trim(text_of(payload, key));
        if (!v.empty() && is_placeholder_path(v)) blocked = true;
    }
    if (blocked)
        return fail("run", "blocked placeholder run action: command=" + (command.empty() ? "-" : command) +
                               " target=" + (target.empty() ? "-" : target));
    return std::nullopt;
}

std::optional<Json> prepare_task_text(const std::string& type, Json& payload) {
    std::string task;
    if (type == "interpreter") {
        const Json* nested = json_get(payload, "interpreter");
        // Interpreter reads "task" from its nested object when the payload holds one, else from
        // the payload itself.
        task =
            nested && nested->is_object() ? trim(text_of(*nested, "task")) : trim(text_of(payload, "task"));
    } else {
        task = trim(text_of(payload, "task"));
    }
    if (task.empty()) return fail(type, "empty task");
    payload["task"] = task;
    return std::nullopt;
}

void prepare_lib_call(const std::string& type, Json& payload) {
    std::string function = trim(text_of(payload, "function"));
    // Only the "function" type falls back to "name".
    if (function.empty() && type == "function") function = trim(text_of(payload, "name"));
    payload["function"] = function;
    payload["lib"] = trim(text_of(payload, "lib"));
    // Missing or wrongly typed args and kwargs become an empty list and an empty object, so the
    // handler can read them without tests.
    if (!payload.contains("args") || !payload["args"].is_array()) payload["args"] = Json::array();
    if (!payload.contains("kwargs") || !payload["kwargs"].is_object()) payload["kwargs"] = Json::object();
}

} // namespace

std::optional<Json> prepare_handler_payload(const Json& action, const std::string& type, const TypeGlue& glue,
                                            Json& payload) {
    // Flat uses the action as it is; merged lets nested fields override top-level fields of the
    // same name; nested uses the nested object alone, or the action when it has none.
    const Json* nested = json_get(action, type);
    switch (glue.payload) {
    case TypeGlue::Payload::flat:
        payload = action;
        break;
    case TypeGlue::Payload::merged:
        payload = action;
        if (nested && nested->is_object())
            for (const auto& [k, v] : nested->items())
                payload[k] = v;
        break;
    case TypeGlue::Payload::nested:
        payload = nested && nested->is_object() ? *nested : action;
        break;
    }
    if (type == "command") return prepare_command(payload);
    if (type == "python" || type == "task") return prepare_python(type, payload);
    if (type == "run") return prepare_run(payload);
    if (type == "browser" || type == "interpreter") return prepare_task_text(type, payload);
    // lib_call and function are tidied but never refused; every other type passes through
    // unchanged.
    if (type == "lib_call" || type == "function") prepare_lib_call(type, payload);
    return std::nullopt;
}

bool unsupported_on_web(const std::string& type) {
    // Empty or unknown types are refused as well as the listed ones.
    if (type.empty() || !is_runtime_action_type(type)) return true;
    return type == "memory" || type == "ui" || type == UI_CODE_SYNONYM || type == "context_memory";
}

std::optional<std::string> handler_fallback_type(const std::string& type) {
    for (const auto& [from, to] : kHandlerFallbacks)
        if (type == from) return std::string(to);
    return std::nullopt;
}

} // namespace dz::actions
