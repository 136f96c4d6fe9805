// The web plugin's server class, served in process on 127.0.0.1: answers with a whole body leave with their
// headers in one segment on a kept-alive connection, answers written by a content provider are passed on as
// they are written, and the library's own answers (errors, exceptions) arrive intact.
#include "support/raw_http.hpp"
#include "web/plugin/httplib_connection.hpp"

#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

using dz::testing::RawHttpConnection;

namespace {

struct Served {
    dz::web::OneWriteServer server;
    int port = 0;
    std::thread thread;
    Served() {
        server.set_tcp_nodelay(true);
        server.set_keep_alive_max_count(100);
        server.Get("/small", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hello", "text/plain");
        });
        server.Get("/large", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(1 << 20, 'x'), "text/plain");
        });
        server.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        server.Get("/throws", [](const httplib::Request&, httplib::Response&) {
            throw std::runtime_error("handler failed");
        });
        server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.body, "text/plain");
        });
    }
    void start() {
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~Served() {
        server.stop();
        if (thread.joinable()) thread.join();
    }
};

} // namespace

TEST(OneWriteServer, WholeAnswersLeaveInOneSegmentOverOneConnection) {
    Served s;
    s.start();
    ASSERT_GT(s.port, 0);
    RawHttpConnection conn(s.port);
    ASSERT_TRUE(conn.connected());
    struct Case {
        std::string request;
        int status;
        std::string body;   // the whole body expected, unless `large`
        bool large = false; // a megabyte: checked by size, and more than one segment
    } cases[] = {
        {"GET /small HTTP/1.1\r\nHost: x\r\n\r\n", 200, "hello"},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nping", 200, "ping"},
        {"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", 404, ""},
        {"GET /empty HTTP/1.1\r\nHost: x\r\n\r\n", 204, ""},
        {"GET /throws HTTP/1.1\r\nHost: x\r\n\r\n", 500, ""},
        {"HEAD /small HTTP/1.1\r\nHost: x\r\n\r\n", 200, ""},
        {"GET /large HTTP/1.1\r\nHost: x\r\n\r\n", 200, "", true},
        {"GET /small HTTP/1.1\r\nHost: x\r\n\r\n", 200, "hello"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.request.substr(0, k.request.find('\r')));
        const unsigned before = conn.data_segments_in();
        ASSERT_TRUE(conn.send(k.request));
        auto answer = conn.read_answer(k.request.rfind("HEAD", 0) == 0);
        ASSERT_EQ(answer.status, k.status) << answer.head << conn.received();
        if (k.large) {
            EXPECT_EQ(answer.body, std::string(1 << 20, 'x'));
        } else {
            EXPECT_EQ(answer.body, k.body);
            EXPECT_EQ(conn.data_segments_in() - before, 1u);
        }
    }
    // Requests sent together are answered in order, and a closing request closes.
    ASSERT_TRUE(
        conn.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\n"
                  "Content-Length: 3\r\n\r\nabcGET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(conn.read_answer().body, "hello");
    EXPECT_EQ(conn.read_answer().body, "abc");
    auto last = conn.read_answer();
    EXPECT_EQ(last.body, "hello");
    EXPECT_NE(last.head.find("Connection: close"), std::string::npos) << last.head;
    EXPECT_TRUE(conn.read_to_end());
    // A request line the library cannot read gets its error answer.
    RawHttpConnection other(s.port);
    ASSERT_TRUE(other.send("BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(other.read_answer().status, 400);
}

TEST(OneWriteServer, StreamedAnswersAreNotHeldBack) {
    // The provider writes each part only once the client has seen everything before it: an answer held
    // back until a later write (or the end) would leave both waiting, and the reads below would fail.
    struct Case {
        const char* name;
        bool chunked;
    } cases[] = {{"chunked", true}, {"with length", false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::promise<void> headers_seen, first_seen;
        auto headers_future = headers_seen.get_future().share();
        auto first_future = first_seen.get_future().share();
        Served s;
        auto provider = [=](size_t offset, httplib::DataSink& sink) {
            auto seen = offset == 0 ? headers_future : first_future;
            if (seen.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return false;
            sink.write(offset == 0 ? "first" : "second", offset == 0 ? 5 : 6);
            if (offset != 0 && k.chunked) sink.done();
            return true;
        };
        s.server.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
            if (k.chunked)
                res.set_chunked_content_provider("text/plain", provider);
            else
                res.set_content_provider(11, "text/plain",
                                         [provider](size_t offset, size_t, httplib::DataSink& sink) {
                                             return provider(offset, sink);
                                         });
        });
        s.start();
        RawHttpConnection conn(s.port);
        ASSERT_TRUE(conn.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
        bool got_headers = conn.read_until("\r\n\r\n");
        headers_seen.set_value();
        bool got_first = got_headers && conn.read_until("first");
        first_seen.set_value();
        ASSERT_TRUE(got_headers) << conn.received();
        ASSERT_TRUE(got_first) << conn.received();
        EXPECT_EQ(conn.received().find("second"), std::string::npos);
        EXPECT_TRUE(conn.read_until(k.chunked ? "second\r\n0\r\n\r\n" : "firstsecond")) << conn.received();
        // The connection stays usable for a whole answer afterwards.
        ASSERT_TRUE(conn.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
        conn.read_until("hello");
        EXPECT_NE(conn.received().find("hello"), std::string::npos);
    }
}

TEST(OneWriteServer, StoppingClosesIdleKeptAliveConnections) {
    // A connection waiting for its next request must not keep a stopping server (and the thread that
    // stops it) waiting for the keep-alive timeout.
    Served s;
    s.server.set_keep_alive_timeout(120);
    s.start();
    RawHttpConnection conn(s.port);
    ASSERT_TRUE(conn.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(conn.read_answer().body, "hello");
    s.server.stop();
    EXPECT_TRUE(conn.read_to_end());
}
