#include "support/agent_process.hpp"
#include "support/raw_http.hpp"
#include "support/temp_runtime.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using dz::Json;
using dz::testing::AgentProcess;
using dz::testing::TempRuntime;

namespace {

struct Agent {
    TempRuntime rt;
    int port = dz::testing::unused_loopback_port();
    std::unique_ptr<AgentProcess> proc;
    explicit Agent(const std::string& security = "") {
        if (!security.empty()) rt.write(rt.data / "web_security.json", security);
        proc = std::make_unique<AgentProcess>(rt, port);
        if (!proc->wait_ready()) throw std::runtime_error("agent did not start: " + proc->output());
    }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(20, 0);
        return c;
    }
};

Json body_of(const httplib::Result& r) {
    return r ? Json::parse(r->body, nullptr, false) : Json();
}

// Sends one request exactly as written (the client library would tidy the request line) and answers the
// status code of the reply, or 0 when none came.
int raw_status(int port, const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return 0;
    }
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)!write(fd, request.data(), request.size());
    char buf[64] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n < 12 || std::string(buf, 5) != "HTTP/") return 0;
    return std::atoi(buf + 9);
}

} // namespace

TEST(WebServer, StatusPageErrorsAndLimits) {
    Agent agent;
    auto c = agent.client();
    auto status = c.Get("/api/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    Json st = body_of(status);
    EXPECT_EQ(st["ok"], true);
    EXPECT_EQ(st["local_url"], "http://127.0.0.1:" + std::to_string(agent.port));
    EXPECT_EQ(st["web_security"]["token_configured"], false);
    EXPECT_FALSE(st["web_security"].contains("api_token"));

    struct Case {
        std::string method, path;
        int status;
    } cases[] = {
        {"GET", "/api/no_such_route", 404},
        {"DELETE", "/api/status", 405},
        {"PUT", "/api/chat", 405},
        {"GET", "/api/logs?limit=abc", 200},
    };
    for (const auto& k : cases) {
        httplib::Request req;
        req.method = k.method;
        req.path = k.path;
        auto r = c.send(req);
        ASSERT_TRUE(r) << k.path;
        EXPECT_EQ(r->status, k.status) << k.method << " " << k.path;
    }
    EXPECT_EQ(body_of(c.Get("/api/logs?limit=0"))["logs"].size(), 1u);
    EXPECT_LE(body_of(c.Get("/api/logs?limit=5000"))["logs"].size(), 1200u);

    std::string huge(9 * 1024 * 1024, 'x');
    auto big = c.Post("/api/chat", huge, "application/json");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);

    auto chat = c.Post("/api/chat", R"({"message": "  "})", "application/json");
    EXPECT_EQ(chat->status, 400);
    EXPECT_EQ(body_of(chat)["error"], "訊息不可為空");
    // A body that is not declared JSON counts as empty.
    auto plain = c.Post("/api/chat", R"({"message": "hi"})", "text/plain");
    EXPECT_EQ(plain->status, 400);
}

TEST(WebServer, CrossSiteRequestsAreRefused) {
    Agent agent;
    auto c = agent.client();
    std::string own = "http://127.0.0.1:" + std::to_string(agent.port);
    struct Case {
        httplib::Headers headers;
        int status;
    } cases[] = {
        {{{"Origin", "http://evil.example"}}, 403},
        {{{"Sec-Fetch-Site", "cross-site"}}, 403},
        {{{"Origin", own}}, 200},
        {{{"Sec-Fetch-Site", "same-origin"}}, 200},
    };
    for (const auto& k : cases) {
        auto r = c.Get("/api/status", k.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
        EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
    }
    auto stop = c.Post("/api/task/stop", {{"Origin", "http://evil.example"}}, "{}", "application/json");
    EXPECT_EQ(stop->status, 403);
}

TEST(WebServer, TokenGuardAndPageEscaping) {
    Agent agent(R"({"api_token": "abcdefghijklmnopqrst"})");
    auto c = agent.client();
    EXPECT_EQ(c.Get("/api/status")->status, 200); // local without a token
    auto wrong = c.Get("/api/status", {{"X-Vivi-Token", "nope"}});
    EXPECT_EQ(wrong->status, 401);
    EXPECT_EQ(body_of(wrong)["error"], "web api token invalid");
    auto proxied = c.Get("/api/status", {{"X-Forwarded-For", "203.0.113.5"}});
    EXPECT_EQ(proxied->status, 401);
    EXPECT_EQ(body_of(proxied)["error"], "web api token required");
    EXPECT_EQ(c.Get("/api/status",
                    {{"X-Forwarded-For", "203.0.113.5"}, {"Authorization", "Bearer abcdefghijklmnopqrst"}})
                  ->status,
              200);
    Json st = body_of(c.Get("/api/status"));
    EXPECT_EQ(st["web_security"]["token_configured"], true);
    EXPECT_EQ(st.dump().find("abcdefghijklmnopqrst"), std::string::npos);

    auto page = c.Get("/?tab=logsPane&token=abcdefghijklmnopqrst");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("data-initial-tab=\"logsPane\""), std::string::npos);
    EXPECT_NE(page->body.find("\"abcdefghijklmnopqrst\""), std::string::npos);
    auto other = c.Get("/?tab=bogus&token=wrong");
    EXPECT_NE(other->body.find("data-initial-tab=\"chatPane\""), std::string::npos);
    EXPECT_EQ(other->body.find("wrong"), std::string::npos);
}

TEST(WebServer, PageTokenCannotCloseTheScript) {
    Agent agent;
    auto c = agent.client();
    auto page = c.Get("/?token=%3C%2Fscript%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->get_header_value("Content-Type").rfind("text/html", 0), 0u);
    EXPECT_NE(page->body.find("\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\""),
              std::string::npos);
    EXPECT_EQ(page->body.find("<script>alert(1)"), std::string::npos);

    // A value naming a later placeholder is sent as it is, not filled in again.
    auto named = c.Get("/?token=__VIVI_WEB_AUTH_MODE_JSON__");
    ASSERT_TRUE(named);
    EXPECT_NE(named->body.find(
                  "{\"token\": \"__VIVI_WEB_AUTH_MODE_JSON__\", \"auth_mode\": \"token_optional_local\","),
              std::string::npos)
        << named->body;
}

TEST(WebServer, IdleConnectionsDoNotStarveRequests) {
    Agent agent;
    std::vector<int> idle;
    for (int i = 0; i < 12; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(agent.port));
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        idle.push_back(fd);
    }
    auto c = agent.client();
    c.set_read_timeout(5, 0);
    auto r = c.Get("/api/status");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    for (int fd : idle)
        close(fd);
}

TEST(WebServer, QuitEndsTheProcess) {
    Agent agent;
    auto c = agent.client();
    auto first = c.Post("/api/system/quit", "", "application/json");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(body_of(first)["message"], "shutdown requested");
    auto second = c.Post("/api/system/quit", "", "application/json");
    if (second) {
        EXPECT_EQ(second->status, 409);
        EXPECT_EQ(body_of(second)["message"], "shutdown already requested");
    }
    EXPECT_EQ(agent.proc->wait_exit(5.0), 0);
}

TEST(WebServer, SigtermEndsTheProcess) {
    Agent agent;
    agent.proc->signal(SIGTERM);
    EXPECT_EQ(agent.proc->wait_exit(5.0), 0);
}

TEST(WebServer, PortInUseIsReported) {
    Agent first;
    TempRuntime rt2;
    AgentProcess second(rt2, first.port);
    int code = second.wait_exit(10.0);
    EXPECT_NE(code, 0);
    EXPECT_NE(second.output().find("web control failed to start"), std::string::npos) << second.output();
    EXPECT_EQ(second.output().find("WEB CONTROL LOCAL"), std::string::npos);
}

TEST(WebServer, AChangeMadeThroughTheServerShowsInTheNextStatus) {
    // Polls share one status answer for a short while; a change made through the server is never hidden
    // behind it.
    Agent agent;
    auto c = agent.client();
    // The second poll comes right after the first, so the answer is shared unless the machine is slow;
    // either way the change below must show. Start-up work may still add a line or two after the clearing,
    // so the check is that the count dropped below what the shared answer held.
    body_of(c.Get("/api/status"));
    const int before = body_of(c.Get("/api/status"))["log_count"].get<int>();
    ASSERT_GT(before, 4); // the start-up lines
    ASSERT_EQ(c.Delete("/api/logs")->status, 200);
    EXPECT_LT(body_of(c.Get("/api/status"))["log_count"].get<int>(), before);
}

TEST(WebServer, EverySpellingOfAnApiPathPassesTheAccessRule) {
    // A token is configured and the request names a public host, so the rule must refuse it (401); a
    // spelling the server cannot read as one path is refused outright (400); none may reach a handler.
    Agent agent(R"({"api_token": "abcdefghijklmnopqrst"})");
    std::string port = std::to_string(agent.port);
    struct Case {
        std::string method, target;
        int status;
    } cases[] = {
        {"GET", "/api/status", 401},
        {"GET", "//api/status", 401},
        {"GET", "/api//status", 401},
        {"GET", "/api/status/", 401},
        {"GET", "///api///status//", 401},
        {"GET", "/api/%73tatus", 401},
        {"GET", "http://127.0.0.1:" + port + "/api/status", 401},
        {"GET", "HTTP://agent.example.net//api/status", 401},
        {"GET", "/./api/status", 400},
        {"GET", "/api/../api/status", 400},
        {"GET", "/%2fapi/status", 400},
        {"GET", "/api%2Fstatus", 400},
        {"GET", "/%2e/api/status", 400},
        {"GET", "/api/status%00", 400},
        {"GET", "/API/status", 404},
        {"POST", "//api/agent_gui/run", 401},
        {"POST", "//api/system/quit", 401},
        {"POST", "/api//system/quit", 401},
    };
    for (const auto& k : cases) {
        std::string req = k.method + " " + k.target +
                          " HTTP/1.1\r\nHost: agent.example.net\r\nContent-Type: application/json\r\n"
                          "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
        EXPECT_EQ(raw_status(agent.port, req), k.status) << k.method << " " << k.target;
    }
    // An absolute-form target is what a proxy receives: never local, whatever host it or a Host header names.
    for (const std::string& target : std::vector<std::string>{"http://agent.example.net/api/status",
                                                              "http://127.0.0.1:" + port + "/api/status"})
        EXPECT_EQ(raw_status(agent.port,
                             "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
                  401)
            << target;
    // The collapsed spelling is the same route for a caller the rule admits.
    EXPECT_EQ(
        raw_status(agent.port, "GET //api//status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
        200);
    EXPECT_TRUE(agent.proc->running()) << "the agent must still be running";
}

TEST(WebServer, CrossSiteRefusalCoversEverySpelling) {
    Agent agent;
    for (std::string target : {"//api/system/quit", "/api//system/quit", "/api/system/quit/"}) {
        std::string req = "POST " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n"
                          "Connection: close\r\n\r\n";
        EXPECT_EQ(raw_status(agent.port, req), 403) << target;
    }
    // Two Host headers: the one the check would read cannot be trusted to be the one a proxy used.
    EXPECT_EQ(raw_status(agent.port, "POST /api/system/quit HTTP/1.1\r\nHost: evil.example\r\n"
                                     "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\nContent-Length: 0\r\n"
                                     "Connection: close\r\n\r\n"),
              403);
    EXPECT_TRUE(agent.proc->running()) << "the agent must still be running";
}

TEST(WebServer, AnswersLeaveWholeInOneSegmentOverOneConnection) {
    // Every answer of the console has its whole body when its headers are written: headers and body must
    // reach the client in one TCP segment (two when written apart), on a connection kept alive throughout,
    // whichever way the answer was reached: handler, guard refusal, unknown route, wrong method, bad path.
    Agent agent;
    dz::testing::RawHttpConnection conn(agent.port);
    ASSERT_TRUE(conn.connected());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(agent.port) + "\r\n";
    struct Case {
        std::string request;
        int status;
        std::string body_has;
        bool one_segment = true; // false: the answer is larger than one segment holds
    } cases[] = {
        {"GET /api/status HTTP/1.1\r\n" + host + "\r\n", 200, "\"local_url\""},
        {"GET /api/no_such_route HTTP/1.1\r\n" + host + "\r\n", 404, "\"not found\""},
        {"DELETE /api/status HTTP/1.1\r\n" + host + "\r\n", 405, "\"method not allowed\""},
        {"GET /api/../api/status HTTP/1.1\r\n" + host + "\r\n", 400, "\"bad request path\""},
        {"GET /api/status HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n\r\n", 403, "\"ok\":false"},
        {"POST /api/chat HTTP/1.1\r\n" + host +
             "Content-Type: application/json\r\nContent-Length: 17\r\n\r\n{\"message\": \"  \"}",
         400, "\"error\""},
        {"HEAD /api/status HTTP/1.1\r\n" + host + "\r\n", 200, ""},
        {"GET / HTTP/1.1\r\n" + host + "\r\n", 200, "</html>", false},
        {"GET /api/logs?limit=1 HTTP/1.1\r\n" + host + "\r\n", 200, "\"logs\""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.request.substr(0, k.request.find('\r')));
        const unsigned before = conn.data_segments_in();
        ASSERT_TRUE(conn.send(k.request));
        auto answer = conn.read_answer(k.request.rfind("HEAD", 0) == 0);
        ASSERT_EQ(answer.status, k.status) << answer.head << answer.body;
        EXPECT_NE(answer.body.find(k.body_has), std::string::npos) << answer.body;
        EXPECT_EQ(answer.head.find("Connection: close"), std::string::npos) << answer.head;
        if (k.one_segment) {
            EXPECT_EQ(conn.data_segments_in() - before, 1u);
        }
    }
    // Two requests sent together are both answered, in order, and a closing request closes.
    ASSERT_TRUE(conn.send("GET /api/no_such_route HTTP/1.1\r\n" + host + "\r\nGET /api/status HTTP/1.1\r\n" +
                          host + "Connection: close\r\n\r\n"));
    EXPECT_EQ(conn.read_answer().status, 404);
    auto last = conn.read_answer();
    EXPECT_EQ(last.status, 200);
    EXPECT_NE(last.head.find("Connection: close"), std::string::npos) << last.head;
    EXPECT_TRUE(conn.read_to_end());
}
