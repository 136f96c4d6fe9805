#pragma once
// A small HTTP server facade: a route table with path parameters, 404/405 answers of its own, bounded
// bodies, and one thread per connection (counted, with a cap that pushes back on the accept loop), so that
// long requests never starve short ones. The HTTP library stays inside http_server.cpp.
#include "core/json.hpp"
#include "web/access.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dz::web {

struct HttpRequest {
    std::string method;
    std::string path;   // the canonical path once dispatched (see canonical_request_path)
    std::string target; // the request target as sent, when the server saw one
    std::string route;  // the pattern of the route being served, set before the guard runs
    std::string content_type;
    std::string raw_body;
    bool body_is_json = false;                 // JSON content type and a body that parsed
    RequestView view;                          // peer, headers, query, body (an object, else empty)
    std::map<std::string, std::string> params; // path parameters
};

struct HttpResponse {
    int status = 200;
    std::string body;
    std::string content_type = "application/json; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    static HttpResponse json(const Json& value, int status = 200);
    static HttpResponse html(std::string text, int status = 200);
};

using RouteHandler = std::function<HttpResponse(const HttpRequest&)>;

// The one spelling of a request path that routes are matched against: repeated slashes collapsed, a
// trailing slash dropped, an absolute-form target ("http://host/x") reduced to its path. Nothing when the
// path cannot be trusted to mean one thing: dot segments, control characters, back-slashes, a target
// that hides separators, dots or NUL behind percent-encoding, or anything that is not an absolute path.
std::optional<std::string> canonical_request_path(std::string_view path, std::string_view target = {});

class Router {
  public:
    void add(const std::string& method, const std::string& pattern, RouteHandler handler);
    // Runs before the handler of every matched route, whatever the spelling of the path, with `route`
    // set to the route's pattern; a returned response replaces the handler.
    void set_guard(std::function<std::optional<HttpResponse>(const HttpRequest&)> guard);
    HttpResponse dispatch(HttpRequest& req) const;

  private:
    struct Route {
        std::string method;
        std::string pattern;
        std::vector<std::string> segments;
        RouteHandler handler;
    };
    std::vector<Route> routes_;
    std::function<std::optional<HttpResponse>(const HttpRequest&)> guard_;
};

struct ServerOptions {
    std::size_t max_body_bytes = 8 * 1024 * 1024;
    std::size_t max_connections = 256;
    int read_timeout_sec = 30;
    // When set, the peer address of every request: a listener that only tunnel clients reach names them
    // here, so that the locality test never takes their traffic for a local caller.
    std::string fixed_peer;
};

class HttpServer {
  public:
    HttpServer(std::shared_ptr<Router> router, ServerOptions opts = {});
    ~HttpServer();
    // Binds the port (0: any free port); false with `error()` when it cannot.
    bool bind(const std::string& host, int port);
    int port() const;
    const std::string& error() const;
    void start(); // serves on its own thread
    void stop();  // stops accepting and waits briefly for open connections
    std::size_t active_connections() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace dz::web
