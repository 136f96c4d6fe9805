/*
 * Routes requests from a plugin-loaded HTTP backend to handlers. The constructor looks up the
 * backend factory in the plugin and gives it a callback into `Impl::serve`. That callback copies
 * each raw request into an `HttpRequest`, with lower-cased header names, an optional fixed peer
 * and a parsed JSON object body. `Router::dispatch` then canonicalizes the path, matches routes
 * segment by segment, runs the guard and the handler, and turns thrown exceptions into 500
 * answers. `bind` comes before `start`, which serves on a thread that `stop` and the destructor
 * join.
 */
#include "web/http_server.hpp"

#include "core/text.hpp"

#include "platform/plugins.hpp"
#include "web/http_backend.hpp"

#include <thread>

namespace dz::web {

namespace {

// Empty pieces are dropped, so "/a//b/" and "a/b" both give {"a", "b"}; patterns and request paths
// are split the same way.
std::vector<std::string> path_segments(const std::string& path) {
    std::vector<std::string> out;
    for (auto& s : split(path, '/'))
        if (!s.empty()) out.push_back(s);
    return out;
}

// Only the text is lower-cased, so callers pass `prefix` in lower case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && to_lower(text.substr(0, prefix.size())) == prefix;
}

// The authority of an absolute-form target ("http://host:port/x" gives "host:port"), if it is one.
std::optional<std::string> absolute_form_authority(std::string_view path) {
    for (std::string_view scheme : {"http://", "https://"})
        if (starts_with_nocase(path, scheme)) {
            auto rest = path.substr(scheme.size());
            return std::string(rest.substr(0, rest.find('/')));
        }
    return std::nullopt;
}

} // namespace

std::optional<std::string> canonical_request_path(std::string_view path, std::string_view target) {
    // The library decodes the path before we see it, so "%2f" would pass for a separator after any check
    // made on the text: encoded separators, dots and NUL are refused on the raw target instead.
    std::string raw = to_lower(target.substr(0, target.find('?')));
    // The target is lower-cased first, so "%2F" is caught as well as "%2f"; the query is cut off,
    // and encodings inside it are not checked.
    for (const char* hidden : {"%2f", "%5c", "%2e", "%00"})
        if (raw.find(hidden) != std::string::npos) return std::nullopt;
    if (auto authority = absolute_form_authority(path)) {
        auto slash = path.find('/', path.find("//") + 2);
        path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string out;
    // Empty segments are skipped, which collapses repeated slashes and drops a trailing one:
    // "/api//jobs/" gives "/api/jobs", and "/" gives an empty string, mapped back to "/".
    for (const auto& seg : split(std::string(path), '/')) {
        if (seg.empty()) continue;
        if (seg == "." || seg == "..") return std::nullopt;
        for (unsigned char c : seg)
            if (c < 0x20 || c == 0x7f || c == '\\') return std::nullopt;
        out += '/';
        out += seg;
    }
    return out.empty() ? std::string("/") : out;
}

HttpResponse HttpResponse::json(const Json& value, int status) {
    HttpResponse r;
    r.status = status;
    // Invalid UTF-8 in strings is replaced rather than making `dump` throw.
    r.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return r;
}

HttpResponse HttpResponse::html(std::string text, int status) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(text);
    r.content_type = "text/html; charset=utf-8";
    return r;
}

void Router::add(const std::string& method, const std::string& pattern, RouteHandler handler) {
    // The pattern is split once here, so `dispatch` only compares segment vectors.
    routes_.push_back({method, pattern, path_segments(pattern), std::move(handler)});
}

void Router::set_guard(std::function<std::optional<HttpResponse>(const HttpRequest&)> guard) {
    guard_ = std::move(guard);
}

HttpResponse Router::dispatch(HttpRequest& req) const {
    // A target in absolute form names its host itself, and that host is the one the request is for: the
    // cross-site check must judge it, not a Host header sent beside it. Browsers send such targets only to
    // proxies, so the request never counts as local.
    if (auto authority = absolute_form_authority(req.path)) {
        // Erasing by key removes every Host header, so after this the request carries exactly one,
        // the authority from the target.
        req.view.headers.erase("host");
        req.view.headers.emplace("host", *authority);
        req.view.absolute_form = true;
    }
    auto canonical = canonical_request_path(req.path, req.target);
    if (!canonical) return HttpResponse::json(Json{{"ok", false}, {"error", "bad request path"}}, 400);
    req.path = std::move(*canonical);
    auto segs = path_segments(req.path);
    bool path_known = false;
    for (const auto& route : routes_) {
        // Segment counts must be equal: a parameter stands for exactly one segment, never several.
        if (route.segments.size() != segs.size()) continue;
        std::map<std::string, std::string> params;
        bool match = true;
        for (std::size_t i = 0; i < segs.size() && match; ++i) {
            const auto& p = route.segments[i];
            // A segment such as "<id>" captures the request's segment under "id"; "<>" is too
            // short and is matched literally.
            if (p.size() > 2 && p.front() == '<' && p.back() == '>')
                params[p.substr(1, p.size() - 2)] = segs[i];
            else if (p != segs[i])
                match = false;
        }
        if (!match) continue;
        // This is set before the method check, so a path that exists only under other methods is
        // answered 405, not 404.
        path_known = true;
        // HEAD is served by the GET route of the same path.
        std::string method = req.method == "HEAD" ? "GET" : req.method;
        if (route.method != method) continue;
        req.params = std::move(params);
        req.route = route.pattern;
        // The guard runs only once a route matches both path and method; 404 and 405 answers never
        // reach it.
        if (guard_)
            if (auto refusal = guard_(req)) return *refusal;
        try {
            // Routes are tried in the order they were added, and the first one that matches serves
            // the request.
            return route.handler(req);
        } catch (const std::exception& e) {
            return HttpResponse::json(Json{{"ok", false}, {"error", std::string(e.what())}}, 500);
        }
    }
    if (path_known) return HttpResponse::json(Json{{"ok", false}, {"error", "method not allowed"}}, 405);
    return HttpResponse::json(Json{{"ok", false}, {"error", "not found"}}, 404);
}

struct HttpServer::Impl {
    std::shared_ptr<Router> router;
    std::unique_ptr<HttpBackend> backend;
    std::thread thread;
    int port = 0;
    std::string error;
    std::string fixed_peer;

    RawResponse serve(RawRequest& in) const {
        HttpRequest req;
        req.method = std::move(in.method);
        req.path = std::move(in.path);
        req.target = std::move(in.target);
        req.raw_body = std::move(in.body);
        // A set `fixed_peer` replaces the connection's address for every request on this listener.
        req.view.peer = fixed_peer.empty() ? std::move(in.remote_addr) : fixed_peer;
        for (auto& [k, v] : in.headers)
            req.view.headers.emplace(to_lower(k), std::move(v));
        for (auto& [k, v] : in.query)
            req.view.query.emplace(std::move(k), std::move(v));
        if (auto it = req.view.headers.find("content-type"); it != req.view.headers.end())
            req.content_type = to_lower(it->second);
        // JSON bodies are read only when they say they are JSON.
        if (req.content_type.rfind("application/json", 0) == 0 && !req.raw_body.empty()) {
            if (auto parsed = parse_json(req.raw_body, 256); parsed && parsed->is_object()) {
                req.view.body = std::move(*parsed);
                req.body_is_json = true;
            }
        }
        HttpResponse res = router->dispatch(req);
        return RawResponse{res.status, std::move(res.body), std::move(res.content_type),
                           std::move(res.headers)};
    }
};

HttpServer::HttpServer(std::shared_ptr<Router> router, ServerOptions opts) : impl_(std::make_unique<Impl>()) {
    impl_->router = std::move(router);
    impl_->fixed_peer = opts.fixed_peer;
    // When the plugin or its entry point cannot be found, `error` holds the reason and `backend`
    // stays null: `bind` then fails, while `start`, `stop` and `active_connections` do nothing or
    // give 0.
    auto create = reinterpret_cast<HttpBackendFactory>(
        platform::plugin_symbol(kHttpBackendPlugin, kHttpBackendEntry, &impl_->error));
    if (!create) return;
    // The callback keeps a raw `Impl` pointer; the backend is a member of that `Impl`, so the
    // callback never outlives what it points to.
    Impl* impl = impl_.get();
    impl_->backend.reset(
        create(BackendOptions{opts.max_body_bytes, opts.max_connections, opts.read_timeout_sec},
               [impl](RawRequest& in) { return impl->serve(in); }));
}

HttpServer::~HttpServer() {
    // The serving thread is joined here, before the members it uses are destroyed.
    stop();
}

bool HttpServer::bind(const std::string& host, int port) {
    if (!impl_->backend) return false; // `error()` says why the server library is missing
    // The backend writes the bound port into `impl_->port`, so `port()` gives 0 until a bind
    // succeeds; with port 0 it is the port the system chose.
    return impl_->backend->bind(host, port, impl_->port, impl_->error);
}

int HttpServer::port() const {
    return impl_->port;
}
const std::string& HttpServer::error() const {
    return impl_->error;
}

void HttpServer::start() {
    if (!impl_->backend) return;
    // The backend's `listen` blocks until `stop`, so it runs on a thread of its own.
    impl_->thread = std::thread([impl = impl_.get()] { impl->backend->listen(); });
}

void HttpServer::stop() {
    if (impl_->backend && impl_->backend->is_running()) impl_->backend->stop();
    // Joining after `stop` waits for `listen` to return; when `start` never ran, nothing is
    // joinable.
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::size_t HttpServer::active_connections() const {
    return impl_->backend ? impl_->backend->active_connections() : 0;
}

} // namespace dz::web
