#include "exec/files_register.hpp"

#include "actions/dispatch/dispatcher.hpp"
#include "actions/dispatch/registry.hpp"
#include "core/text.hpp"
#include "exec/file_actions.hpp"
#include "exec/run_action.hpp"

namespace dz::exec {

namespace {

std::string field(const Json& fields, std::string_view key) {
    const Json* v = json_get(fields, key);
    if (!v || v->is_null()) return {};
    return v->is_string() ? v->get<std::string>() : text_form(*v);
}

std::string first_field(const Json& fields, std::initializer_list<std::string_view> keys) {
    for (auto key : keys) {
        std::string t = field(fields, key);
        if (!t.empty()) return t;
    }
    return {};
}

// Models sometimes copy the example paths of their instructions; such a run would open or execute
// nothing the user asked for.
OpResult run_handler(const actions::HandlerCall& call) {
    const Json fields = merge_run_fields(call.action);
    const std::string command = first_field(fields, {"command", "cmd"});
    bool placeholder = !command.empty() && actions::is_placeholder_command(command);
    for (const char* key : {"target", "path", "url"}) {
        std::string v = field(fields, key);
        if (!v.empty() && actions::is_placeholder_path(v)) placeholder = true;
    }
    if (placeholder) {
        std::string target = first_field(fields, {"target", "path", "url"});
        return OpResult::failure(
            "blocked placeholder run action: command=" + (command.empty() ? "-" : command) +
            " target=" + (target.empty() ? "-" : target));
    }
    return execute_run_runtime(call.action);
}

} // namespace

// The per-type glue (result lengths, context events, details) is the dispatcher's own table.
void register_files() {
    actions::register_action_handler("file", [](const actions::HandlerCall& call) {
        return execute_file_action_runtime(call.payload, call.details);
    });
    actions::register_action_handler("run", run_handler);
}

} // namespace dz::exec
