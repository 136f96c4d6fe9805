/*
 * Implements the test HTTP server on top of httplib, plus a raw-socket peer that resets every
 * connection. Requests of every method go to Impl::handle, which records the request and picks a
 * handler under the mutex. It then calls the handler and sleeps out any scripted delay with the
 * lock released, so slow answers do not block recording or route changes. stop sets a flag, wakes
 * delayed answers and joins the listening thread. ResettingServer runs its own accept loop, which
 * a byte on its wake pipe ends.
 */
#include "support/http_server.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace dz::testing {

namespace {

// Lower-cases byte by byte through unsigned char, so header names compare without regard to ASCII
// case.
std::string lower(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct Route {
    std::string method;
    std::string path;
    HttpServer::Handler handler;

    bool matches(const RecordedRequest& r) const {
        if (method != "*" && method != r.method) return false;
        if (!path.empty() && path.back() == '*') return r.path.rfind(path.substr(0, path.size() - 1), 0) == 0;
        return path == r.path;
    }
};

} // namespace

std::string RecordedRequest::header(std::string_view name) const {
    // handle already stores names lower-cased, so only the wanted name needs lowering; for a
    // repeated header the first one wins.
    const std::string want = lower(std::string(name));
    for (const auto& [k, v] : headers)
        if (k == want) return v;
    return "";
}

std::optional<Json> RecordedRequest::json() const {
    return parse_json(body);
}

struct HttpServer::Impl {
    httplib::Server server;
    std::thread thread;
    mutable std::mutex mu;
    std::condition_variable stopping_cv;
    bool stopping = false;
    std::vector<Route> routes;
    Handler fallback = [](const RecordedRequest&) { return ScriptedAnswer{404, "{}"}; };
    std::vector<RecordedRequest> recorded;

    void handle(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        auto q = req.target.find('?');
        // The query is cut from the raw target, everything after the first '?'.
        if (q != std::string::npos) r.query = req.target.substr(q + 1);
        for (const auto& [k, v] : req.headers)
            r.headers.emplace_back(lower(k), v);
        r.body = req.body;
        Handler handler;
        {
            std::lock_guard lock(mu);
            // The request is recorded before its handler runs, so a test sees it even while a slow
            // handler is still answering.
            recorded.push_back(r);
            handler = fallback;
            // Routes are searched from the newest back, so a later on() for the same path
            // overrides an earlier one; the fallback copied just before is used when none matches.
            for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
                if (it->matches(r)) {
                    handler = it->handler;
                    break;
                }
            }
        }
        // The handler is a copy taken under the lock and is called after the lock is released, so
        // it may itself call on() or requests() without deadlocking.
        ScriptedAnswer answer = handler(r);
        if (answer.delay_sec > 0) {
            std::unique_lock lock(mu);
            // The wait ends as soon as stop sets stopping, so a long scripted delay cannot hold up
            // shutdown.
            stopping_cv.wait_for(lock, std::chrono::duration<double>(answer.delay_sec),
                                 [&] { return stopping; });
        }
        res.status = answer.status;
        for (const auto& [k, v] : answer.headers)
            res.headers.emplace(k, v);
        res.set_content(answer.body, answer.content_type);
    }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
    impl_->server.Get(".*", handler);
    impl_->server.Post(".*", handler);
    impl_->server.Put(".*", handler);
    impl_->server.Delete(".*", handler);
    impl_->server.Patch(".*", handler);
    // The server serves one request per connection, so clients open a fresh connection for every
    // request.
    impl_->server.set_keep_alive_max_count(1);
    // Binding before the thread starts makes port_ valid as soon as the constructor returns.
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test HTTP server could not bind a loopback port");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    // A stop before the listening loop runs would be missed by the server library, and the loop would then
    // wait for a connection forever: the server is handed out running.
    while (!impl_->server.is_running())
        std::this_thread::yield();
}

HttpServer::~HttpServer() {
    stop();
}

void HttpServer::stop() {
    if (!impl_) return;
    {
        std::lock_guard lock(impl_->mu);
        // stopping is set under the lock so that a handler about to start its delayed wait either
        // sees it or is woken by the notify below.
        impl_->stopping = true;
    }
    impl_->stopping_cv.notify_all();
    impl_->server.stop();
    // The joinable check lets the destructor call stop again after an explicit stop.
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string HttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpServer::on(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->routes.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

void HttpServer::on(std::string method, std::string path, ScriptedAnswer answer) {
    // The answer is captured by value, so every matching request gets the same answer.
    on(std::move(method), std::move(path), [answer](const RecordedRequest&) { return answer; });
}

void HttpServer::set_default(Handler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->fallback = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->recorded;
}

std::size_t HttpServer::request_count() const {
    std::lock_guard lock(impl_->mu);
    return impl_->recorded.size();
}

void HttpServer::clear_requests() {
    std::lock_guard lock(impl_->mu);
    impl_->recorded.clear();
}

int unused_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back before the socket is
    // closed.
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

ResettingServer::ResettingServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address keeps port 0, so the kernel picks the port; the backlog of 16 lets connections
    // queue while one is being reset.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::pipe(wake_) != 0)
        throw std::runtime_error("resetting server could not listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            // Any event on the wake pipe ends the loop, even when a connection is waiting too.
            if (fds[1].revents) return;
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) continue;
            {
                std::lock_guard lock(mu_);
                ++accepted_;
            }
            // Read what the client sent (so the reset hits a request in flight), then reset.
            pollfd one{fd, POLLIN, 0};
            char buf[4096];
            // Waits up to two seconds for the request, then reads at most one buffer of it.
            if (::poll(&one, 1, 2000) > 0) (void)::recv(fd, buf, sizeof buf, 0);
            // Linger on with a zero timeout makes close send a reset instead of a normal close.
            linger lg{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            ::close(fd);
        }
    });
}

ResettingServer::~ResettingServer() {
    // One byte on the wake pipe makes the thread's poll return and the loop end, so the join below
    // does not block.
    if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

std::string ResettingServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

int ResettingServer::accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
}

} // namespace dz::testing
