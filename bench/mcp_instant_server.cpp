// A stdio MCP server that starts and answers in well under a millisecond: initialize, tools/list and an
// "echo" tool. The MCP benchmark runs the bridge against it to see the bridge's own cost without a
// slow server start hiding it.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

int main() {
    using nlohmann::json;
    std::ios::sync_with_stdio(false);
    for (std::string line; std::getline(std::cin, line);) {
        json msg = json::parse(line, nullptr, false);
        if (!msg.is_object() || !msg.contains("id") || !msg.contains("method")) continue;
        json answer{{"jsonrpc", "2.0"}, {"id", msg["id"]}};
        const std::string method = msg["method"];
        if (method == "initialize")
            answer["result"] = {{"protocolVersion", "2024-11-05"},
                                {"capabilities", {{"tools", json::object()}}}};
        else if (method == "tools/list")
            answer["result"] = {{"tools", json::array({{{"name", "echo"}}})}};
        else if (method == "tools/call")
            answer["result"] = {
                {"content", json::array({{{"type", "text"},
                                          {"text", msg["params"]["arguments"].value("message", "")}}})}};
        else
            answer["error"] = {{"code", -32601}, {"message", "method not found"}};
        std::cout << answer.dump() << '\n' << std::flush;
    }
}
