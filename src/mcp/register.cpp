#include "mcp/register.hpp"

#include "actions/dispatch/registry.hpp"
#include "core/json_store.hpp"
#include "core/log.hpp"
#include "mcp/bridge.hpp"
#include "mcp/config.hpp"
#include "mcp/transport.hpp"
#include "python/helpers.hpp"
#include "security/tool_switch.hpp"
#include "tasks/task_store.hpp"

namespace dz::mcp {

namespace {

// A server request of the current task ends when the task is asked to stop, and the stop then unwinds
// the task like any other.
OpResult run_for_current_task(const Json& payload) {
    std::string task_id = tasks::current_task_id();
    OpResult r = execute_mcp_runtime(payload, [task_id] { return tasks::is_task_stop_requested(task_id); });
    if (!r.ok) tasks::raise_if_task_stopped(task_id, "mcp");
    return r;
}

} // namespace

void register_mcp() {
    register_secret_file_name(std::string(MCP_SERVERS_FILE_NAME));
    // The dispatcher's table holds the glue of "mcp" (lengths, context event); the permission check and
    // the repeat guard run in the dispatcher before the handler.
    actions::register_action_handler(
        "mcp", [](const actions::HandlerCall& call) { return run_for_current_task(call.payload); });
    // mcp_action(payload): the same operations for skills and in-process Python, under the "mcp" switch.
    python::register_helper(
        "mcp_action",
        [](const python::HelperCall& c) {
            const Json& payload = c.arg("payload", 0);
            return run_for_current_task(payload.is_object() ? payload : Json::object());
        },
        security::tool_switch("mcp"));
    try {
        ensure_mcp_config_file(mcp_servers_file());
    } catch (const std::exception& e) {
        log_warn(std::string("[MCP][config] ") + e.what());
    }
}

void stop_mcp_servers() {
    std::size_t n = stop_all_command_servers();
    if (n) log_info("[MCP][shutdown] ended " + std::to_string(n) + " command server(s)");
}

} // namespace dz::mcp
