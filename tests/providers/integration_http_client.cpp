// The core HTTP client against real loopback servers: requests as sent, redirects, cookies, streaming,
// size limits, and transport errors in the words the classifiers know.
#include "core/http.hpp"
#include "support/http_server.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace dz::http {
namespace {

using dz::testing::HttpServer;
using dz::testing::ScriptedAnswer;

// The lower-case method goes out as POST, and the query is split from the path. Header names match
// regardless of case on both the response and the recorded request.
TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
    HttpServer server;
    server.on("POST", "/echo", [](const dz::testing::RecordedRequest& r) {
        return ScriptedAnswer{201, "got:" + r.body, "text/plain", {{"X-Reply", "yes"}}};
    });
    Request req;
    req.method = "post";
    req.url = server.url("/echo?a=1");
    req.headers = {{"X-Token", "abc"}, {"Content-Type", "application/json"}};
    req.body = R"({"k": "v"})";
    Response resp = send(req);
    ASSERT_TRUE(resp.ok) << resp.error;
    EXPECT_EQ(resp.status, 201);
    EXPECT_EQ(resp.body, R"(got:{"k": "v"})");
    EXPECT_EQ(resp.header("X-REPLY"), "yes");
    auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].method, "POST");
    EXPECT_EQ(recorded[0].path, "/echo");
    EXPECT_EQ(recorded[0].query, "a=1");
    EXPECT_EQ(recorded[0].header("x-token"), "abc");

    // A line break in a value cannot smuggle in a header of its own.
    Request injected;
    injected.url = server.url("/echo");
    injected.method = "POST";
    injected.headers = {{"X-Token", "abc\r\nX-Injected: 1"}};
    ASSERT_TRUE(send(injected).ok);
    EXPECT_EQ(server.requests().back().header("x-injected"), "");

    // Any status is a completed transfer.
    Response missing = get(server.url("/nothing"));
    EXPECT_TRUE(missing.ok);
    EXPECT_EQ(missing.status, 404);
}

// The 302 sets a cookie and points to /landing. Following it sends that cookie, and effective_url
// reports where the transfer ended.
TEST(HttpClient, FollowsRedirectsAndKeepsCookies) {
    dz::testing::TempRuntime rt;
    HttpServer server;
    server.on("GET", "/start",
              ScriptedAnswer{
                  302, "", "text/plain", {{"Location", "/landing"}, {"Set-Cookie", "session=s1; Path=/"}}});
    server.on("GET", "/landing", [](const dz::testing::RecordedRequest& r) {
        return ScriptedAnswer{200, "cookie=" + r.header("cookie"), "text/plain"};
    });
    Request req;
    req.url = server.url("/start");
    req.cookie_file = (rt.root / "cookies.txt").string();
    Response resp = send(req);
    ASSERT_TRUE(resp.ok) << resp.error;
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "cookie=session=s1");
    EXPECT_EQ(resp.effective_url, server.url("/landing"));

    // The jar outlives the transfer.
    Request again;
    again.url = server.url("/landing");
    again.cookie_file = req.cookie_file;
    EXPECT_EQ(send(again).body, "cookie=session=s1");

    // With follow_redirects off, the 302 and its Location header come back as they are.
    Request no_follow;
    no_follow.url = server.url("/start");
    no_follow.follow_redirects = false;
    Response first = send(no_follow);
    EXPECT_EQ(first.status, 302);
    EXPECT_EQ(first.header("location"), "/landing");
}

// A 300000-byte answer arrives whole through on_chunk despite max_body_bytes 1000, and the
// response body stays empty.
TEST(HttpClient, StreamsChunksAndStopsWhenAsked) {
    HttpServer server;
    const std::string big(300000, 'b');
    server.on("GET", "/big", ScriptedAnswer{200, big, "application/octet-stream"});
    std::size_t seen = 0;
    Request req;
    req.url = server.url("/big");
    req.max_body_bytes = 1000; // a streaming caller is not capped
    req.on_chunk = [&](std::string_view chunk) {
        seen += chunk.size();
        return true;
    };
    Response resp = send(req);
    ASSERT_TRUE(resp.ok) << resp.error;
    EXPECT_EQ(seen, big.size());
    EXPECT_TRUE(resp.body.empty());

    std::size_t first_only = 0;
    // Returning false from on_chunk ends the transfer early. It still counts as ok, and stopped is
    // set.
    req.on_chunk = [&](std::string_view chunk) {
        first_only += chunk.size();
        return false;
    };
    resp = send(req);
    EXPECT_TRUE(resp.ok);
    EXPECT_TRUE(resp.stopped);
    EXPECT_LT(first_only, big.size());

    // Without on_chunk the 1000-byte cap applies: the transfer fails, the body holds at most 1000
    // bytes, and the error names the limit.
    Request limited;
    limited.url = server.url("/big");
    limited.max_body_bytes = 1000;
    resp = send(limited);
    EXPECT_FALSE(resp.ok);
    EXPECT_TRUE(resp.body.size() <= 1000u);
    EXPECT_NE(resp.error.find("larger than 1000 bytes"), std::string::npos) << resp.error;
}

// A 5-second stall against a 1-second timeout, a closed port and a reset connection all fail with
// status 0. Each error uses its classifier word and leaves out the URL's query.
TEST(HttpClient, TransportErrorsUseTheClassifierWords) {
    HttpServer slow;
    slow.on("GET", "/stall", ScriptedAnswer{200, "late", "text/plain", {}, 5.0});
    dz::testing::ResettingServer resetting;
    const int closed = dz::testing::unused_loopback_port();
    struct Case {
        std::string url;
        const char* word;
    };
    const Case cases[] = {
        {slow.url("/stall?token=secret-query-value"), "timeout"},
        {"http://127.0.0.1:" + std::to_string(closed) + "/x?token=secret-query-value", "connection refused"},
        {resetting.url("/x?token=secret-query-value"), "connection reset"},
    };
    for (const auto& c : cases) {
        Request req;
        req.url = c.url;
        req.timeout_sec = 1.0;
        Response resp = send(req);
        EXPECT_FALSE(resp.ok) << c.url;
        EXPECT_EQ(resp.status, 0);
        EXPECT_NE(resp.error.find(c.word), std::string::npos) << resp.error;
        EXPECT_EQ(resp.error.find("secret-query-value"), std::string::npos) << "no query in error texts";
    }
    // Shows the reset case really reached an accepted connection.
    EXPECT_GE(resetting.accepted(), 1);
}

// Eight threads fetch /n0 to /n7 at once. The handler returns the path after "/n", so each body
// must equal its own index.
TEST(HttpClient, ConcurrentRequestsAreIndependent) {
    HttpServer server;
    server.on("GET", "/n*", [](const dz::testing::RecordedRequest& r) {
        return ScriptedAnswer{200, r.path.substr(2), "text/plain"};
    });
    std::vector<std::thread> threads;
    std::vector<std::string> bodies(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { bodies[i] = get(server.url("/n" + std::to_string(i))).body; });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(bodies[i], std::to_string(i));
}

// Space, slash, question mark and equals are escaped, é becomes its two UTF-8 bytes, and ~ stays
// as it is.
TEST(HttpClient, UrlEncoding) {
    EXPECT_EQ(url_encode("a b/c?d=é~"), "a%20b%2Fc%3Fd%3D%C3%A9~");
}

} // namespace
} // namespace dz::http
