/*
 * Dispatches the mcp action: it reads the operation from the payload (list_servers when absent),
 * loads or saves the server configuration file, and finds the named server ignoring case. Ping,
 * tool listing, tool calls and raw methods are forwarded over the command or HTTP transport.
 * Forwarded results are wrapped in a record naming the server, and configuration results are
 * masked. `execute_mcp_runtime` prefers a nested mcp object and turns any thrown exception into a
 * failure with its text.
 */
#include "mcp/bridge.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "mcp/config.hpp"
#include "mcp/transport.hpp"

#include <fmt/format.h>

namespace dz::mcp {

namespace {

// The first key whose value is non-null and not blank wins; non-strings become text. {"operation":
// "", "action": "ping"} gives "ping".
std::string first_text(const Json& payload, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const Json* v = json_get(payload, key);
        if (!v || v->is_null()) continue;
        std::string text = trim(v->is_string() ? v->get<std::string>() : text_form(*v));
        if (!text.empty()) return text;
    }
    return "";
}

// "params" is preferred over "arguments"; only an object counts, otherwise an empty object is
// used.
Json request_params(const Json& payload) {
    for (const char* key : {"params", "arguments"})
        if (const Json* v = json_get(payload, key); v && v->is_object()) return *v;
    return Json::object();
}

// The wanted name is trimmed and lowercased, configured names only lowercased; with duplicates the
// first one listed wins.
const Json* find_server(const Json& config, const std::string& name) {
    std::string wanted = to_lower(trim(name));
    for (const auto& s : config["servers"])
        if (to_lower(json_str(s, "name")) == wanted) return &s;
    return nullptr;
}

// Requests wait 25 s unless the server sets "timeout". A transport other than "command", or none,
// goes over HTTP. Failures are logged with the error cut to 200 characters.
OpResult send_to_server(const Json& server, std::string_view method, const Json& params,
                        const StopCheck& should_stop) {
    RequestOptions opts;
    opts.timeout_sec = json_num(server, "timeout", 25);
    opts.should_stop = should_stop;
    bool command = json_str(server, "transport") == "command";
    OpResult r =
        command ? command_request(server, method, params, opts) : http_request(server, method, params, opts);
    if (!r.ok)
        log_warn(fmt::format("[MCP][request_failed] server={} method={} error={}", json_str(server, "name"),
                             method, short_text(json_str(r.result, "error"), 200)));
    return r;
}

} // namespace

OpResult execute_mcp_action(const std::filesystem::path& path, const Json& payload,
                            const StopCheck& should_stop) {
    std::string operation = to_lower(first_text(payload, {"operation", "action"}));
    if (operation.empty()) operation = "list_servers";

    if (operation == "save_config") {
        const Json* config = json_get(payload, "config");
        // The "config" object is saved when present, otherwise the whole payload.
        Json saved = save_mcp_config_file(path, config && config->is_object() ? *config : payload);
        return OpResult::success(masked_mcp_config(saved));
    }
    // Every other operation loads the configuration through this call.
    Json config = ensure_mcp_config_file(path);
    if (operation == "list_servers") return OpResult::success(masked_mcp_config(config));

    const Json* server = find_server(config, first_text(payload, {"server", "name"}));
    if (!server) return OpResult::failure(Json{{"error", "mcp server not found"}});
    std::string name = json_str(*server, "name");
    // A server without "enabled" counts as enabled.
    if (!json_bool(*server, "enabled", true))
        return OpResult::failure(Json{{"error", "mcp server is disabled"}, {"server", name}});
    Json params = request_params(payload);
    // Mirrors the choice in `send_to_server`, so the label matches the transport used.
    std::string transport = json_str(*server, "transport") == "command" ? "command" : "http";

    // The server's reply goes under "response" and the request's ok is kept.
    auto wrap = [&](OpResult r, Json head) {
        head["response"] = std::move(r.result);
        return OpResult{r.ok, std::move(head)};
    };
    if (operation == "ping") {
        // Ping is a tools/list request whose reply is returned whole.
        OpResult r = send_to_server(*server, "tools/list", Json::object(), should_stop);
        return wrap(std::move(r), Json{{"server", name}, {"transport", transport}});
    }
    if (operation == "list_tools") {
        OpResult r = send_to_server(*server, "tools/list", Json::object(), should_stop);
        // Unlike the other operations, the reply sits under "tools", not "response".
        return OpResult{r.ok, Json{{"server", name}, {"tools", std::move(r.result)}}};
    }
    if (operation == "call_tool") {
        std::string tool = first_text(payload, {"tool", "tool_name"});
        if (tool.empty()) return OpResult::failure(Json{{"error", "tool name is required"}});
        // The tool's arguments are the payload's params (or arguments) object.
        OpResult r =
            send_to_server(*server, "tools/call", Json{{"name", tool}, {"arguments", params}}, should_stop);
        return wrap(std::move(r), Json{{"server", name}, {"tool", tool}});
    }
    if (operation == "raw_request") {
        std::string method = first_text(payload, {"method"});
        if (method.empty()) return OpResult::failure(Json{{"error", "method is required"}});
        OpResult r = send_to_server(*server, method, params, should_stop);
        return wrap(std::move(r), Json{{"server", name}, {"method", method}});
    }
    return OpResult::failure(Json{{"error", "unsupported mcp operation: " + operation}});
}

OpResult execute_mcp_runtime(const Json& payload, const StopCheck& should_stop) {
    try {
        const Json* nested = json_get(payload, "mcp");
        return execute_mcp_action(mcp_servers_file(), nested && nested->is_object() ? *nested : payload,
                                  should_stop);
    } catch (const std::exception& e) {
        return OpResult::failure(std::string(e.what()));
    }
}

} // namespace dz::mcp
