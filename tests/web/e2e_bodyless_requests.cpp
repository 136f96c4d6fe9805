// Requests without a body and without a Content-Length header (what `curl -X POST URL` sends) reach the
// routes with an empty body.
#include "support/agent_process.hpp"
#include "support/temp_runtime.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

using dz::Json;

namespace {

struct RawAnswer {
    int status = 0;
    std::string body;
};

// Sends `request` as it stands on a fresh connection and reads one answer (headers, then Content-Length
// bytes of body). The connection stays open meanwhile, as a keep-alive client's would.
RawAnswer send_and_read(int port, const std::string& request) {
    RawAnswer answer;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{60, 0}; // bounds a server that never answers
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return answer;
    }
    std::string data;
    char buf[4096];
    std::size_t header_end = std::string::npos;
    std::size_t body_length = 0;
    while (true) {
        if (header_end == std::string::npos) {
            header_end = data.find("\r\n\r\n");
            if (header_end != std::string::npos) {
                std::string lower = data.substr(0, header_end);
                for (char& c : lower)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                auto at = lower.find("content-length:");
                if (at != std::string::npos) body_length = std::stoul(lower.substr(at + 15));
            }
        }
        if (header_end != std::string::npos && data.size() >= header_end + 4 + body_length) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    if (data.rfind("HTTP/1.1 ", 0) == 0) answer.status = std::stoi(data.substr(9, 3));
    if (header_end != std::string::npos) answer.body = data.substr(header_end + 4);
    return answer;
}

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
        RawAnswer answer = send_and_read(port, bodyless(c.method, c.path, port));
        EXPECT_EQ(answer.status, c.status) << answer.body;
        Json body = Json::parse(answer.body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body.contains(c.body_key)) << answer.body;
    }
    EXPECT_EQ(agent.wait_exit(10.0), 0); // the quit was taken
}

} // namespace
