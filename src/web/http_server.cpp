#include "web/http_server.hpp"

#include "core/text.hpp"

#include <atomic>
#include <condition_variable>
#include <httplib.h>
#include <thread>

namespace dz::web {

namespace {

std::vector<std::string> path_segments(const std::string& path) {
    std::vector<std::string> out;
    for (auto& s : split(path, '/'))
        if (!s.empty()) out.push_back(s);
    return out;
}

// One detached thread per connection; past the cap, the accept loop waits for a free slot.
class ConnectionThreads : public httplib::TaskQueue {
  public:
    explicit ConnectionThreads(std::size_t cap) : cap_(cap) {}
    void enqueue(std::function<void()> fn) override {
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return active_ < cap_ || stopping_; });
            if (stopping_) return;
            ++active_;
        }
        std::thread([this, fn = std::move(fn)] {
            try {
                fn();
            } catch (...) {
            }
            std::lock_guard lock(mu_);
            --active_;
            cv_.notify_all();
        }).detach();
    }
    void shutdown() override {
        std::unique_lock lock(mu_);
        stopping_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(2), [&] { return active_ == 0; });
    }
    std::size_t active() {
        std::lock_guard lock(mu_);
        return active_;
    }

  private:
    std::size_t cap_;
    std::size_t active_ = 0;
    bool stopping_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
};

} // namespace

HttpResponse HttpResponse::json(const Json& value, int status) {
    HttpResponse r;
    r.status = status;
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
    routes_.push_back({method, path_segments(pattern), std::move(handler)});
}

void Router::set_guard(std::function<std::optional<HttpResponse>(const HttpRequest&)> guard) {
    guard_ = std::move(guard);
}

HttpResponse Router::dispatch(HttpRequest& req) const {
    auto segs = path_segments(req.path);
    bool path_known = false;
    for (const auto& route : routes_) {
        if (route.segments.size() != segs.size()) continue;
        std::map<std::string, std::string> params;
        bool match = true;
        for (std::size_t i = 0; i < segs.size() && match; ++i) {
            const auto& p = route.segments[i];
            if (p.size() > 2 && p.front() == '<' && p.back() == '>')
                params[p.substr(1, p.size() - 2)] = segs[i];
            else if (p != segs[i])
                match = false;
        }
        if (!match) continue;
        path_known = true;
        std::string method = req.method == "HEAD" ? "GET" : req.method;
        if (route.method != method) continue;
        req.params = std::move(params);
        if (guard_)
            if (auto refusal = guard_(req)) return *refusal;
        try {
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
    ServerOptions opts;
    httplib::Server server;
    ConnectionThreads* queue = nullptr;
    std::thread thread;
    int port = 0;
    std::string error;
};

HttpServer::HttpServer(std::shared_ptr<Router> router, ServerOptions opts) : impl_(std::make_unique<Impl>()) {
    impl_->router = std::move(router);
    impl_->opts = opts;
    auto& srv = impl_->server;
    Impl* impl = impl_.get();
    srv.new_task_queue = [impl] {
        impl->queue = new ConnectionThreads(impl->opts.max_connections);
        return impl->queue;
    };
    // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which would let a second agent
    // share the port instead of being told that it is taken.
    srv.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof(yes));
    });
    srv.set_payload_max_length(opts.max_body_bytes);
    srv.set_read_timeout(opts.read_timeout_sec, 0);
    srv.set_keep_alive_max_count(1000);
    auto handler = [impl](const httplib::Request& in, httplib::Response& out) {
        HttpRequest req;
        req.method = in.method;
        req.path = in.path;
        req.raw_body = in.body;
        req.view.peer = in.remote_addr;
        for (const auto& [k, v] : in.headers)
            req.view.headers.emplace(to_lower(k), v);
        for (const auto& [k, v] : in.params)
            req.view.query.emplace(k, v);
        req.content_type = to_lower(in.get_header_value("Content-Type"));
        // JSON bodies are read only when they say they are JSON.
        if (req.content_type.rfind("application/json", 0) == 0 && !in.body.empty()) {
            if (auto parsed = parse_json(in.body, 256); parsed && parsed->is_object()) {
                req.view.body = std::move(*parsed);
                req.body_is_json = true;
            }
        }
        HttpResponse res = impl->router->dispatch(req);
        out.status = res.status;
        for (const auto& [k, v] : res.headers)
            out.set_header(k, v);
        out.set_content(res.body, res.content_type);
    };
    srv.Get(".*", handler);
    srv.Post(".*", handler);
    srv.Put(".*", handler);
    srv.Delete(".*", handler);
    srv.Patch(".*", handler);
    srv.Options(".*", handler);
}

HttpServer::~HttpServer() {
    stop();
}

bool HttpServer::bind(const std::string& host, int port) {
    if (port == 0) {
        int p = impl_->server.bind_to_any_port(host);
        if (p <= 0) {
            impl_->error = "cannot bind " + host + ": no free port";
            return false;
        }
        impl_->port = p;
        return true;
    }
    if (!impl_->server.bind_to_port(host, port)) {
        impl_->error = "cannot bind " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    impl_->port = port;
    return true;
}

int HttpServer::port() const {
    return impl_->port;
}
const std::string& HttpServer::error() const {
    return impl_->error;
}

void HttpServer::start() {
    impl_->thread = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });
}

void HttpServer::stop() {
    if (impl_->server.is_running()) impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::size_t HttpServer::active_connections() const {
    return impl_->queue ? impl_->queue->active() : 0;
}

} // namespace dz::web
