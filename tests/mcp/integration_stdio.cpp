// Command servers over their standard streams: the scripted server of tests/support for the awkward cases
// (chatter between answers, stderr logs, exits, silence, floods), and the real "everything" and
// "filesystem" servers from npm.
#include "mcp_test_env.hpp"

#include "core/text.hpp"
#include "mcp/transport.hpp"
#include "python/helpers.hpp"
#include "security/policy.hpp"
#include "support/temp_runtime.hpp"

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>

namespace dz::mcp::test {
namespace {

// Returns the lines of a file; a file that cannot be opened gives an empty list, because the first
// getline fails.
std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// First content item's text, or empty when the result, its content or the list is missing.
std::string text_content(const Json& response) {
    const Json* result = json_get(response, "result");
    if (!result || !result->contains("content") || (*result)["content"].empty()) return "";
    return json_str((*result)["content"][0], "text");
}

using McpStdio = McpTest;

// Each mode makes the scripted server behave differently; a case names the mode, the payload, the
// expected ok and a check on the result.
TEST_F(McpStdio, ScriptedServerCases) {
    struct Case {
        const char* mode;
        Json payload; // without "server"
        bool ok;
        std::function<void(const Json& result)> check;
    };
    auto tool_call = Json{{"operation", "call_tool"}, {"tool", "shout"}, {"arguments", {{"text", "héllo"}}}};
    const std::vector<Case> cases = {
        {"plain",
         {{"operation", "list_tools"}},
         true,
         [](const Json& r) { EXPECT_EQ(r["tools"]["result"]["tools"][0]["name"], "shout") << r; }},
        {"plain", tool_call, true,
         [](const Json& r) { EXPECT_EQ(text_content(r["response"]), "HÉLLO") << r; }},
        {"plain",
         {{"operation", "call_tool"}, {"tool", "nope"}},
         false,
         [](const Json& r) { EXPECT_EQ(text_content(r["response"]), "unknown tool: nope") << r; }},
        {"plain",
         {{"operation", "raw_request"}, {"method", "resources/list"}},
         false,
         [](const Json& r) { EXPECT_EQ(r["response"]["error"]["code"], -32601) << r; }},
        {"newer", tool_call, true,
         [](const Json& r) { EXPECT_EQ(text_content(r["response"]), "HÉLLO") << r; }},
        {"older", tool_call, false,
         [](const Json& r) {
             // The older mode announces 2023-01-01, which the client rejects before calling the
             // tool.
             EXPECT_EQ(r["response"]["error"], "unsupported mcp protocol version: 2023-01-01") << r;
         }},
        {"chatty",
         {{"operation", "list_tools"}},
         true,
         [](const Json& r) { EXPECT_EQ(r["tools"]["result"]["tools"][0]["name"], "shout") << r; }},
        {"stderr_logs", tool_call, true,
         [](const Json& r) { EXPECT_EQ(text_content(r["response"]), "HÉLLO") << r; }},
        {"init_only", tool_call, false,
         [](const Json& r) {
             // In init_only the server stops answering after the handshake; its stdout, quoting
             // why it gave up, and its exit code 0 are returned with the error.
             EXPECT_EQ(r["response"]["error"], "no matching mcp response") << r;
             EXPECT_NE(json_str(r["response"], "stdout").find("giving up on tools/call"), std::string::npos)
                 << r;
             EXPECT_EQ(r["response"]["returncode"], 0);
         }},
        {"exit_now", tool_call, false,
         [](const Json& r) {
             EXPECT_EQ(r["response"]["error"], "no matching mcp response") << r;
             // In exit_now the server's stderr text and exit code 3 come back in the response.
             EXPECT_EQ(r["response"]["stderr"], "fatal: configuration missing\n");
             EXPECT_EQ(r["response"]["returncode"], 3);
         }},
        {"flood", tool_call, false,
         [](const Json& r) {
             EXPECT_NE(json_str(r["response"], "error").find("mcp server output exceeds"), std::string::npos)
                 << r;
             // In flood the stdout kept in the answer is capped, measured with cp_len, at 1600.
             EXPECT_LE(cp_len(json_str(r["response"], "stdout")), 1600u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.payload.dump());
        // One log per mode, removed first so lines from an earlier run do not mix into this one.
        const fs::path record = rt->root / (std::string(c.mode) + ".log");
        fs::remove(record);
        configure(Json::array({script_record("script", c.mode, record.string())}));
        Json payload = c.payload;
        payload["server"] = "script";
        OpResult r = run(payload);
        EXPECT_EQ(r.ok, c.ok) << r.result;
        c.check(r.result);
        // Every case, failed or not, must leave no command server running.
        EXPECT_EQ(running_command_servers(), 0u);
    }
}

TEST_F(McpStdio, HandshakeComesFirstAndServerRequestsAreAnswered) {
    const fs::path record = rt->root / "chatty.log";
    configure(Json::array({script_record("script", "chatty", record.string())}));
    OpResult r = run({{"operation", "call_tool"},
                      {"server", "script"},
                      {"tool", "shout"},
                      {"arguments", {{"text", "a"}}}});
    ASSERT_TRUE(r.ok) << r.result;
    EXPECT_EQ(text_content(r.result["response"]), "A");

    std::vector<Json> got;
    // Non-JSON lines in the log are skipped; only parsed messages are checked.
    for (const auto& line : lines_of(record))
        if (auto j = parse_json(line)) got.push_back(*j);
    // initialize, our answer to its ping, the initialized notification, the call; our answer to the ping
    // sent beside the call's answer reaches the server only if it reads on before being told to end.
    ASSERT_GE(got.size(), 4u) << Json(got).dump(1);
    // Four or five messages: the fifth, a second answer to a ping sent beside the call's answer,
    // arrives only if the server reads on before it is told to end.
    ASSERT_LE(got.size(), 5u) << Json(got).dump(1);
    EXPECT_EQ(got[0]["method"], "initialize");
    EXPECT_EQ(got[0]["params"]["protocolVersion"], "2024-11-05");
    EXPECT_EQ(got[0]["params"]["clientInfo"]["name"], "DozuDE");
    // The client answered the server's srv-ping-1, sent during the handshake, before sending the
    // initialized notification.
    EXPECT_EQ(got[1], (Json{{"jsonrpc", "2.0"}, {"id", "srv-ping-1"}, {"result", Json::object()}}));
    EXPECT_EQ(got[2], (Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
    EXPECT_EQ(got[3]["method"], "tools/call");
    // The call's id is a 32-character string distinct from initialize's id.
    EXPECT_EQ(json_str(got[3], "id").size(), 32u);
    EXPECT_NE(got[3]["id"], got[0]["id"]);
    if (got.size() == 5) {
        EXPECT_EQ(got[4], got[1]);
    }
}

TEST_F(McpStdio, SilentAndLingeringServersAreEndedWithTheirGroup) {
    // One that never answers runs into the time-out (the shortest a record allows).
    configure(Json::array({script_record("script", "never")}));
    // The never mode answers nothing, so the request ends at the 5 s time-out and the server is
    // ended.
    OpResult r = run({{"operation", "list_tools"}, {"server", "script"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result["tools"]["error"], "mcp request timed out after 5 s") << r.result;
    EXPECT_EQ(running_command_servers(), 0u);

    // One that never reads its input cannot hold the agent past the time-out with a request larger than
    // the pipe.
    configure(Json::array({script_record("script", "no_reading")}));
    r = run({{"operation", "call_tool"},
             {"server", "script"},
             {"tool", "shout"},
             {"arguments", {{"text", std::string(1 << 20, 'a')}}}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result["response"]["error"], "mcp request timed out after 5 s")
        << r.result.dump().substr(0, 300);
    EXPECT_EQ(running_command_servers(), 0u);

    // One that answers but ignores its input closing is killed, not left behind.
    const fs::path record = rt->root / "deaf.log";
    configure(Json::array({script_record("script", "deaf", record.string())}));
    r = run({{"operation", "list_tools"}, {"server", "script"}});
    ASSERT_TRUE(r.ok) << r.result;
    auto lines = lines_of(record);
    ASSERT_FALSE(lines.empty());
    // The first log line holds the server's pid after a four-character prefix; kill with signal 0
    // failing means that process no longer exists.
    pid_t pid = std::stoi(lines[0].substr(4));
    EXPECT_NE(::kill(pid, 0), 0) << "server " << pid << " still runs";
}

TEST_F(McpStdio, StopRequestEndsTheWait) {
    configure(Json::array({script_record("script", "never")}));
    int polls = 0;
    OpResult r = execute_mcp_action(mcp_servers_file(), {{"operation", "list_tools"}, {"server", "script"}},
                                    [&] { return ++polls > 3; });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result["tools"]["error"], "mcp request stopped");
    EXPECT_EQ(running_command_servers(), 0u);
}

TEST_F(McpStdio, EverythingServerListsAndCallsTools) {
    DZ_REQUIRE_NODE();
    configure(Json::array({{{"name", "everything"},
                            {"transport", "stdio"},
                            {"command", "node"},
                            {"args", {dz::testing::mcp_everything_entry(), "stdio"}},
                            {"env", {{"MCP_OWN_SETTING", "own-value-123"}}}}}));
    OpResult tools = run({{"operation", "list_tools"}, {"server", "everything"}});
    ASSERT_TRUE(tools.ok) << tools.result;
    std::set<std::string> names;
    for (const auto& t : tools.result["tools"]["result"]["tools"])
        names.insert(json_str(t, "name"));
    EXPECT_TRUE(names.count("echo") && names.count("get-sum")) << tools.result;

    struct Case {
        const char* tool;
        Json arguments;
        bool ok;
        std::string text; // expected inside the first text content
    };
    const std::vector<Case> cases = {
        {"echo", {{"message", "héllo wörld"}}, true, "héllo wörld"},
        {"get-sum", {{"a", 2}, {"b", 3}}, true, "5"},
        {"get-sum", {{"a", "two"}}, false, ""},
        {"no-such-tool", Json::object(), false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        OpResult r = run({{"operation", "call_tool"},
                          {"server", "everything"},
                          {"tool", c.tool},
                          {"arguments", c.arguments}});
        EXPECT_EQ(r.ok, c.ok) << r.result;
        if (!c.text.empty()) {
            EXPECT_NE(text_content(r.result["response"]).find(c.text), std::string::npos) << r.result;
        }
    }

    // The server sees its own variables but none of the agent's secrets.
    ::setenv("OPENAI_API_KEY", "sk-agent-only-secret", 1);
    OpResult env = run({{"operation", "call_tool"}, {"server", "everything"}, {"tool", "get-env"}});
    ::unsetenv("OPENAI_API_KEY");
    ASSERT_TRUE(env.ok) << env.result;
    std::string seen = text_content(env.result["response"]);
    EXPECT_NE(seen.find("own-value-123"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("sk-agent-only-secret"), std::string::npos) << seen;
    EXPECT_EQ(running_command_servers(), 0u);
}

TEST_F(McpStdio, FilesystemServerWorksInsideItsFolderOnly) {
    DZ_REQUIRE_NODE();
    const fs::path folder = rt->root / "shared";
    dz::testing::write_file(folder / "note.txt", "first line\nsecond line\n");
    dz::testing::write_file(rt->root / "outside.txt", "private");
    configure(Json::array({{{"name", "files"},
                            {"transport", "command"},
                            {"command", "node"},
                            {"args", {dz::testing::mcp_filesystem_entry(), folder.string()}}}}));
    struct Case {
        const char* tool;
        Json arguments;
        bool ok;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"list_directory", {{"path", folder.string()}}, true, "[FILE] note.txt"},
        {"read_text_file", {{"path", (folder / "note.txt").string()}}, true, "second line"},
        {"read_text_file", {{"path", (rt->root / "outside.txt").string()}}, false, "denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.arguments.dump());
        OpResult r = run(
            {{"operation", "call_tool"}, {"server", "files"}, {"tool", c.tool}, {"arguments", c.arguments}});
        EXPECT_EQ(r.ok, c.ok) << r.result;
        // Every case here has text, including the failing one, so content is always searched.
        EXPECT_NE(text_content(r.result["response"]).find(c.text), std::string::npos) << r.result;
    }
    OpResult w =
        run({{"operation", "call_tool"},
             {"server", "files"},
             {"tool", "write_file"},
             {"arguments", {{"path", (folder / "new.txt").string()}, {"content", "written by tool"}}}});
    EXPECT_TRUE(w.ok) << w.result;
    // The write is checked on disk, not only through the tool's answer.
    EXPECT_EQ(dz::testing::read_file(folder / "new.txt"), "written by tool");
}

TEST_F(McpStdio, ActionsPassTheSecurityPolicy) {
    // wiper runs diskpart, which the security policy blocks, so it is refused before any process
    // starts.
    configure(Json::array(
        {script_record("script", "plain"),
         {{"name", "wiper"}, {"transport", "command"}, {"command", "diskpart"}, {"args", {"/s", "x"}}}}));
    Json call{
        {"operation", "call_tool"}, {"server", "script"}, {"tool", "shout"}, {"arguments", {{"text", "ok"}}}};
    Json r = dispatch(call);
    EXPECT_EQ(r["ok"], true) << r;
    // dispatch wraps the action result in a record with type mcp, ok and data.
    EXPECT_EQ(r["type"], "mcp");

    // A program the policy refuses is not started as a server.
    r = dispatch({{"operation", "list_tools"}, {"server", "wiper"}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["data"]["tools"]["error"], "mcp command blocked: diskpart command is blocked") << r;

    // With the tool switched off, nothing runs.
    Json policy = security::get_security_policy();
    // Switching mcp off in tool_permissions and saving it makes the same call fail without a
    // response.
    policy["tool_permissions"]["mcp"] = false;
    security::save_security_policy(policy);
    r = dispatch(call);
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(text_form(r).find("mcp"), std::string::npos) << r;
    EXPECT_TRUE(r["data"].is_null() || !r["data"].contains("response")) << r;
    // The Python helper route mcp_action must refuse as well under the saved policy.
    auto helper = python::call_helper("mcp_action", python::HelperCall{Json::array({call}), Json::object()});
    EXPECT_FALSE(helper.pair.ok) << helper.pair.result;
}

} // namespace
} // namespace dz::mcp::test
