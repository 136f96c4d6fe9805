// The one-line public summary of an action, for traces and chat.
#include "actions/dispatch/dispatcher.hpp"
#include "core/text.hpp"

#include <initializer_list>

namespace dz::actions {

namespace {

// A missing or null value gives ""; other non-strings go through text_form; the result is trimmed.
std::string value_text(const Json& obj, std::string_view key) {
    const Json* v = json_get(obj, key);
    if (!v || v->is_null()) return "";
    return trim(v->is_string() ? v->get_ref<const std::string&>() : text_form(*v));
}

// The name an "esp" action gives its device: "device", else "name", else "device_id".
std::string device_name(const Json& payload) {
    // The first non-blank key in this order wins; if none has one the name is empty and the
    // summary shows "ESP： / …".
    for (const char* key : {"device", "name", "device_id"}) {
        std::string v = trim(json_str(payload, key));
        if (!v.empty()) return v;
    }
    return "";
}

// The first key with a non-blank value, else the fallback.
std::string first_of(const Json& obj, std::initializer_list<std::string_view> keys,
                     std::string_view fallback = "") {
    // A value that is blank after trimming counts as absent, so the next key is tried.
    for (auto key : keys) {
        std::string v = value_text(obj, key);
        if (!v.empty()) return v;
    }
    return std::string(fallback);
}

std::string cut(std::string_view text, std::size_t n) {
    return short_text(text, n);
}

// The object under the type's name, or the whole action when there is none.
Json payload_of(const Json& action, const std::string& type) {
    const Json* nested = json_get(action, type);
    return nested && nested->is_object() ? *nested : action;
}

} // namespace

std::string public_action_summary(const Json& action) {
    // A bare string is cut to 120 characters; any other non-object is printed through
    // safe_json_text at 180 and then cut to 120.
    if (action.is_string()) return cut(action.get_ref<const std::string&>(), 120);
    if (!action.is_object()) return cut(safe_json_text(action, 180), 120);
    std::string type = infer_action_type(action);
    Json payload = payload_of(action, type);
    // Command and python read the top-level action, not the nested payload.
    if (type == "command") return "命令：" + cut(first_of(action, {"command", "cmd"}), 90);
    if (type == "python") {
        std::string session = value_text(action, "session_id");
        return session.empty() ? "Python 執行" : "Python 執行 / session=" + session;
    }
    if (type == "computer") return "桌面控制：" + first_of(payload, {"action", "operation"}, "computer");
    if (type == "gui_agent") return "GUI Agent：" + first_of(payload, {"operation", "action"}, "sequence");
    if (type == "office")
        return "Office：" + first_of(payload, {"app"}, "office") + " / " +
               first_of(payload, {"operation", "action"}, "edit");
    if (type == "esp")
        return "ESP：" + device_name(payload) + " / " + first_of(payload, {"action", "operation"}, "write");
    if (type == "alarm")
        return "AI 鬧鐘：" + first_of(payload, {"time_label", "time"}) + " / " +
               first_of(payload, {"message"}, "時間到了");
    if (type == "browser_task") {
        std::string first_step;
        // The first plan item is shown; an empty plan or a blank first item falls back to the
        // name, then to "browser task".
        if (const Json* plan = json_get(payload, "plan"); plan && plan->is_array() && !plan->empty())
            first_step = trim(text_form((*plan)[0]));
        if (first_step.empty()) first_step = first_of(payload, {"name"}, "browser task");
        return "Browser Task：" + cut(first_step, 90);
    }
    if (type == "run") {
        // Nested "run" fields override top-level fields of the same name before the target is
        // chosen.
        Json merged = action;
        if (const Json* nested = json_get(action, "run"); nested && nested->is_object())
            for (const auto& [k, v] : nested->items())
                merged[k] = v;
        return "啟動：" + cut(first_of(merged, {"target", "program", "path", "url"}), 90);
    }
    if (type == "message") return "訊息：" + cut(first_of(action, {"message", "text"}), 90);
    // Every other type, or "action" when none was inferred, shows its name and its JSON text cut
    // to 90 characters.
    return (type.empty() ? std::string("action") : type) + "：" + cut(safe_json_text(action, 140), 90);
}

} // namespace dz::actions
