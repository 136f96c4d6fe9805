// Requests without a body and without a Content-Length header (what `curl -X POST URL` sends) reach the
// routes with an empty body.
#include "support/agent_process.hpp"
#include "support/raw_http.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

using dz::Json;

namespace {

std::string bodyless(const std::string& method, const std::string& path, int port) {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";
}

TEST(WebServer, BodylessRequestsReachTheirRoutes) {
    dz::testing::TempRuntime rt;
    const int port = dz::testing::unused_loopback_port();
    dz::testing::AgentProcess agent(rt, port);
    ASSERT_TRUE(agent.wait_ready()) << agent.output();

    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body_key; // a key the route's JSON answer has
    } cases[] = {
        {"DELETE", "/api/logs", 200, "logs"},
        {"POST", "/api/chat", 400, "error"}, // the route's own answer to an empty message
        {"PUT", "/api/no_such_route", 404, "error"},
        {"POST", "/api/system/quit", 200, "message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // A fresh connection each, kept open while the answer is read, as a keep-alive client's would be.
        dz::testing::RawHttpConnection connection(port);
        ASSERT_TRUE(connection.connected() && connection.send(bodyless(c.method, c.path, port)));
        const auto answer = connection.read_answer();
        EXPECT_EQ(answer.status, c.status) << answer.body;
        Json body = Json::parse(answer.body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body.contains(c.body_key)) << answer.body;
    }
    EXPECT_EQ(agent.wait_exit(10.0), 0); // the quit was taken
}

} // namespace
