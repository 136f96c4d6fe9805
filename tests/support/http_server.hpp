#pragma once
// A recording HTTP server for tests: real HTTP on an ephemeral 127.0.0.1 port, scripted answers per route,
// and a record of every request (method, path, query, headers, body).
#include "core/json.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace dz::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // raw, without "?"
    HeaderList headers; // names lower-cased
    std::string body;

    std::string header(std::string_view name) const; // "" when absent
    std::optional<Json> json() const;                // the body parsed, when it is JSON
};

struct ScriptedAnswer {
    int status = 200;
    std::string body;
    // With the charset named, the server library does not compress the answer (at its default brotli
    // level that costs the mock more than the agent spends on a whole request).
    std::string content_type = "application/json; charset=utf-8";
    HeaderList headers;     // extra answer headers (Location, Set-Cookie, ...)
    double delay_sec = 0.0; // wait before answering (cut short when the server stops)
};

class HttpServer {
  public:
    using Handler = std::function<ScriptedAnswer(const RecordedRequest&)>;

    HttpServer(); // listening when constructed
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path = "") const; // "http://127.0.0.1:{port}{path}"

    // Routes: `method` "*" matches any method; a `path` ending in "*" matches by prefix. Later routes win.
    void on(std::string method, std::string path, Handler handler);
    void on(std::string method, std::string path, ScriptedAnswer answer);
    // Requests no route matches (default: 404 with an empty JSON object).
    void set_default(Handler handler);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    void clear_requests();

    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

// A loopback port with nothing listening (bound once, then released).
int unused_loopback_port();

// A loopback peer that accepts each connection, reads the request and resets the connection without
// answering (a server that crashes mid-request).
class ResettingServer {
  public:
    ResettingServer();
    ~ResettingServer();
    ResettingServer(const ResettingServer&) = delete;
    ResettingServer& operator=(const ResettingServer&) = delete;
    int port() const { return port_; }
    std::string url(std::string_view path = "") const;
    int accepted() const;

  private:
    int listen_fd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mu_;
    int accepted_ = 0;
};

} // namespace dz::testing
