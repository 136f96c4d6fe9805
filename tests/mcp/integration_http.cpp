// HTTP servers: a recording server speaking streamable HTTP (sessions, event-stream answers with chatter),
// plain JSON-RPC endpoints and failing ones, and the real "everything" server's HTTP transport.
#include "mcp_test_env.hpp"

#include "core/text.hpp"
#include "support/http_server.hpp"

namespace dz::mcp::test {
namespace {

using dz::testing::HttpServer;
using dz::testing::RecordedRequest;
using dz::testing::ScriptedAnswer;

// Returns the text of the first content item in a JSON-RPC result, or an empty string when there
// is no result, no content or an empty content list, so a missing answer compares as empty text.
std::string text_content(const Json& response) {
    const Json* result = json_get(response, "result");
    if (!result || !result->contains("content") || (*result)["content"].empty()) return "";
    return json_str((*result)["content"][0], "text");
}

// Builds one server-sent-events frame: an event line, a data line holding the compact JSON, and
// the blank line that ends the frame.
std::string event(const Json& message) {
    return "event: message\ndata: " + message.dump() + "\n\n";
}

// A streamable-HTTP peer: a session from initialize (answering a newer version), 202 for notifications,
// and the call answered on an event stream after a notification, a ping of its own and a foreign answer.
ScriptedAnswer streamable_peer(const RecordedRequest& req) {
    // DELETE is how the client ends the session after the call; answering 200 lets the test count
    // it as the fourth request.
    if (req.method == "DELETE") return {200, ""};
    Json msg = req.json().value_or(Json::object());
    // A message without an id is a notification and gets 202 with an empty body.
    if (!msg.contains("id")) return {202, ""};
    // The answer names protocol 2025-06-18 while the client asked for 2024-11-05, and sets the
    // session id; later requests must echo both in their headers.
    if (msg["method"] == "initialize") {
        Json answer{{"jsonrpc", "2.0"},
                    {"id", msg["id"]},
                    {"result", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}}}};
        return {200, answer.dump(), "application/json; charset=utf-8", {{"Mcp-Session-Id", "sess-42"}}};
    }
    // Before the real answer the stream holds a progress notification, a server ping with id 7, an
    // answer with a foreign id carrying "decoy", and a keep-alive comment; only the request's own
    // id may be taken as the answer.
    std::string body =
        event({{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", {{"progress", 1}}}}) +
        event({{"jsonrpc", "2.0"}, {"id", 7}, {"method", "ping"}}) +
        event({{"jsonrpc", "2.0"},
               {"id", "not-yours"},
               {"result", {{"content", {{{"type", "text"}, {"text", "decoy"}}}}}}}) +
        ": keep-alive comment\n\n" +
        event({{"jsonrpc", "2.0"},
               {"id", msg["id"]},
               {"result", {{"content", {{{"type", "text"}, {"text", "streamed answer"}}}}}}});
    return {200, body, "text/event-stream; charset=utf-8"};
}

using McpHttp = McpTest;

TEST_F(McpHttp, StreamableSessionWithEventStreamAnswer) {
    HttpServer server;
    server.on("*", "/mcp", streamable_peer);
    configure(Json::array({{{"name", "remote"},
                            {"endpoint", server.url("/mcp")},
                            {"headers",
                             {{"Authorization", "Bearer remote-token-xyz"},
                              {"Accept", "application/json, text/event-stream"}}}}}));
    OpResult r = run(
        {{"operation", "call_tool"}, {"server", "remote"}, {"tool", "anything"}, {"arguments", {{"q", 1}}}});
    ASSERT_TRUE(r.ok) << r.result;
    EXPECT_EQ(text_content(r.result["response"]), "streamed answer");

    auto reqs = server.requests();
    // Exactly four requests: initialize, the initialized notification, the call and DELETE, so no
    // extra POST answering the ping with id 7 was sent.
    ASSERT_EQ(reqs.size(), 4u);
    Json init = *reqs[0].json();
    EXPECT_EQ(init["method"], "initialize");
    EXPECT_EQ(init["params"]["protocolVersion"], "2024-11-05");
    // No session exists yet, so the first request carries no session header.
    EXPECT_EQ(reqs[0].header("mcp-session-id"), "");
    EXPECT_EQ(*reqs[1].json(), (Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
    Json call = *reqs[2].json();
    EXPECT_EQ(call["method"], "tools/call");
    EXPECT_EQ(call["params"], (Json{{"name", "anything"}, {"arguments", {{"q", 1}}}}));
    EXPECT_EQ(reqs[3].method, "DELETE");
    // The configured Authorization and Accept go on every request, DELETE included; session and
    // version headers appear from the second request on.
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reqs[i].header("authorization"), "Bearer remote-token-xyz");
        EXPECT_NE(reqs[i].header("accept").find("text/event-stream"), std::string::npos);
        if (i == 0) continue;
        EXPECT_EQ(reqs[i].header("mcp-session-id"), "sess-42");
        EXPECT_EQ(reqs[i].header("mcp-protocol-version"), "2025-06-18");
    }
}

TEST_F(McpHttp, FailingAndPlainEndpoints) {
    HttpServer server;
    // The 3000-character body makes the 1200-character cut in the error record visible.
    const std::string long_body(3000, 'x');
    server.on("POST", "/missing", ScriptedAnswer{404, "<html>" + long_body, "text/html; charset=utf-8"});
    server.on("POST", "/garbage", ScriptedAnswer{200, "this is not json"});
    // A plain JSON-RPC endpoint: no handshake, one answer per POST, matching ids.
    server.on("POST", "/plain", [](const RecordedRequest& req) {
        Json msg = req.json().value_or(Json::object());
        if (msg["method"] == "initialize")
            return ScriptedAnswer{
                200,
                Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"error", {{"code", -32601}, {"message", "no"}}}}
                    .dump()};
        return ScriptedAnswer{
            200, Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", {{"tools", Json::array()}}}}.dump()};
    });
    // Every answer carries id "other", so the client finds no matching response.
    server.on("POST", "/wrong-id", [](const RecordedRequest& req) {
        Json msg = req.json().value_or(Json::object());
        return ScriptedAnswer{200,
                              Json{{"jsonrpc", "2.0"}, {"id", "other"}, {"result", Json::object()}}.dump()};
    });
    HttpServer elsewhere;
    // The 307 points at a second live server, whose request count must stay zero so the X-Api-Key
    // header never reaches it.
    server.on("POST", "/moved", ScriptedAnswer{307, "", "text/plain", {{"Location", elsewhere.url("/mcp")}}});
    // A loopback port with nothing listening, used for the connection refused case.
    const int closed_port = dz::testing::unused_loopback_port();

    struct Case {
        const char* path;
        bool ok;
        std::function<void(const Json& response)> check;
    };
    const std::vector<Case> cases = {
        {"/missing", false,
         [&](const Json& r) {
             EXPECT_EQ(r["error"], "http 404") << r;
             EXPECT_EQ(json_str(r, "body"), ("<html>" + long_body).substr(0, 1200));
         }},
        {"/garbage", false,
         [](const Json& r) { EXPECT_EQ(r["error"], "mcp answer is not valid JSON") << r; }},
        {"/plain", true, [](const Json& r) { EXPECT_EQ(r["result"]["tools"], Json::array()) << r; }},
        {"/wrong-id", false, [](const Json& r) { EXPECT_EQ(r["error"], "no matching mcp response") << r; }},
        {"/moved", false, [](const Json& r) { EXPECT_TRUE(r.contains("error")) << r; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The record is rewritten each case, so the name "web" points at a different path every
        // time.
        configure(Json::array({{{"name", "web"},
                                {"endpoint", server.url(c.path)},
                                {"headers", {{"X-Api-Key", "k-123456789"}}}}}));
        OpResult r = run({{"operation", "ping"}, {"server", "web"}});
        EXPECT_EQ(r.ok, c.ok) << r.result;
        // The transport is reported as http on failures as well as on success.
        EXPECT_EQ(r.result["transport"], "http");
        c.check(r.result["response"]);
    }
    // The redirect was not followed: the key never reached the other server.
    EXPECT_EQ(elsewhere.request_count(), 0u);

    configure(Json::array(
        {{{"name", "web"}, {"endpoint", "http://127.0.0.1:" + std::to_string(closed_port) + "/mcp"}}}));
    OpResult r = run({{"operation", "list_tools"}, {"server", "web"}});
    EXPECT_FALSE(r.ok);
    // For list_tools the error sits under "tools" rather than "response".
    EXPECT_NE(json_str(r.result["tools"], "error").find("connection refused"), std::string::npos) << r.result;
}

TEST_F(McpHttp, EverythingServerOverStreamableHttp) {
    DZ_REQUIRE_NODE();
    dz::testing::EverythingHttpServer peer(rt->root);
    // The record names the transport "https"; the test expects the tool list and calls to succeed
    // over the peer's endpoint.
    configure(Json::array({{{"name", "everything"}, {"transport", "https"}, {"endpoint", peer.endpoint()}}}));
    OpResult tools = run({{"operation", "list_tools"}, {"server", "everything"}});
    ASSERT_TRUE(tools.ok) << tools.result;
    bool has_echo = false;
    // Scans the listed tools for one named echo.
    for (const auto& t : tools.result["tools"]["result"]["tools"])
        has_echo = has_echo || t["name"] == "echo";
    EXPECT_TRUE(has_echo) << tools.result;

    struct Case {
        const char* tool;
        Json arguments;
        bool ok;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"echo", {{"message", "über http"}}, true, "über http"},
        {"get-sum", {{"a", 20}, {"b", 22}}, true, "42"},
        {"get-sum", {{"a", "x"}}, false, ""},
        {"missing-tool", Json::object(), false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        OpResult r = run({{"operation", "call_tool"},
                          {"server", "everything"},
                          {"tool", c.tool},
                          {"arguments", c.arguments}});
        EXPECT_EQ(r.ok, c.ok) << r.result;
        // Failing cases carry no text, so only ok is checked for them.
        if (!c.text.empty()) {
            EXPECT_NE(text_content(r.result["response"]).find(c.text), std::string::npos) << r.result;
        }
    }
}

} // namespace
} // namespace dz::mcp::test
