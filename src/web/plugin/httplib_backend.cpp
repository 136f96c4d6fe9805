// The HTTP library behind the server facade: one thread per connection (counted, with a cap that pushes
// back on the accept loop), so that long requests never starve short ones.
#include "web/http_backend.hpp"

#include <condition_variable>
#include <cstring>
#include <httplib.h>
#include <mutex>
#include <thread>

namespace dz::web {

namespace {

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

class HttplibBackend final : public HttpBackend {
  public:
    HttplibBackend(const BackendOptions& opts, BackendHandler handler)
        : opts_(opts), handler_(std::move(handler)) {
        server_.new_task_queue = [this] {
            queue_ = new ConnectionThreads(opts_.max_connections);
            return queue_;
        };
        // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which would let a second agent
        // share the port instead of being told that it is taken.
        server_.set_socket_options([](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof(yes));
        });
        // Answers go out as they are written: with Nagle's algorithm, a response written in two parts waits
        // for the client's delayed acknowledgement (about 40 ms) on every keep-alive request.
        server_.set_tcp_nodelay(true);
        server_.set_payload_max_length(opts_.max_body_bytes);
        server_.set_read_timeout(opts_.read_timeout_sec, 0);
        server_.set_keep_alive_max_count(1000);
        auto serve = [this](const httplib::Request& in, httplib::Response& out) {
            RawRequest req;
            req.method = in.method;
            req.path = in.path;
            req.body = in.body;
            req.remote_addr = in.remote_addr;
            req.headers.assign(in.headers.begin(), in.headers.end());
            req.query.assign(in.params.begin(), in.params.end());
            RawResponse res = handler_(req);
            out.status = res.status;
            for (const auto& [k, v] : res.headers)
                out.set_header(k, v);
            out.set_content(std::move(res.body), res.content_type);
        };
        // A request that states neither a Content-Length nor a Transfer-Encoding has no body (RFC 9112,
        // 6.3); `curl -X POST URL` sends one. The library would wait for the connection to close to read a
        // body and then answer 400, so such a request is served here, before any body is read.
        server_.set_pre_routing_handler([serve](const httplib::Request& in, httplib::Response& out) {
            const bool body_method =
                in.method == "POST" || in.method == "PUT" || in.method == "DELETE" || in.method == "PATCH";
            if (!body_method || in.has_header("Content-Length") || in.has_header("Transfer-Encoding"))
                return httplib::Server::HandlerResponse::Unhandled;
            serve(in, out);
            return httplib::Server::HandlerResponse::Handled;
        });
        server_.Get(".*", serve);
        server_.Post(".*", serve);
        server_.Put(".*", serve);
        server_.Delete(".*", serve);
        server_.Patch(".*", serve);
        server_.Options(".*", serve);
    }

    bool bind(const std::string& host, int port, int& bound_port, std::string& error) override {
        if (port == 0) {
            int p = server_.bind_to_any_port(host);
            if (p <= 0) {
                error = "cannot bind " + host + ": no free port";
                return false;
            }
            bound_port = p;
            return true;
        }
        if (!server_.bind_to_port(host, port)) {
            error = "cannot bind " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
            return false;
        }
        bound_port = port;
        return true;
    }
    void listen() override { server_.listen_after_bind(); }
    void stop() override {
        if (server_.is_running()) server_.stop();
    }
    bool is_running() const override { return server_.is_running(); }
    std::size_t active_connections() const override { return queue_ ? queue_->active() : 0; }

  private:
    BackendOptions opts_;
    BackendHandler handler_;
    httplib::Server server_;
    ConnectionThreads* queue_ = nullptr;
};

} // namespace

} // namespace dz::web

extern "C" __attribute__((visibility("default"))) dz::web::HttpBackend*
dozude_http_backend_create_v1(const dz::web::BackendOptions& opts, dz::web::BackendHandler handler) {
    return new dz::web::HttplibBackend(opts, std::move(handler));
}
