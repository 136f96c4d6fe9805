// The HTTP library behind the server facade: one thread per connection (counted, with a cap that pushes
// back on the accept loop), so that long requests never starve short ones, and each answer's headers and
// body written together (httplib_connection.hpp).
#include "web/http_backend.hpp"
#include "web/plugin/httplib_connection.hpp"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <httplib.h>
#include <mutex>
#include <thread>

namespace dz::web {

namespace {

// Connections are served by a pool of worker threads: a finished worker waits a while for the next
// connection instead of ending, so a burst of new connections does not pay for a thread start each, and the
// accept loop hands work over without waiting. At most `cap` connections are served at once; past that the
// accept loop waits for a free worker (the listen backlog holds the rest).
class ConnectionThreads : public httplib::TaskQueue {
  public:
    explicit ConnectionThreads(std::size_t cap) : cap_(cap) {}
    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(mu_);
        space_.wait(lock, [&] { return busy_ + queue_.size() < cap_ || stopping_; });
        if (stopping_) return;
        queue_.push_back(std::move(fn));
        // Idle workers that have not woken yet are already promised to earlier connections.
        if (idle_ >= queue_.size()) {
            work_.notify_one();
            return;
        }
        ++workers_;
        std::thread([this] { work(); }).detach();
    }
    void shutdown() override {
        std::unique_lock lock(mu_);
        stopping_ = true;
        work_.notify_all();
        space_.notify_all();
        space_.wait_for(lock, std::chrono::seconds(2), [&] { return workers_ == 0; });
    }
    std::size_t active() {
        std::lock_guard lock(mu_);
        return busy_;
    }

  private:
    static constexpr auto kIdleLife = std::chrono::seconds(60);

    void work() {
        std::unique_lock lock(mu_);
        for (;;) {
            ++idle_;
            bool got = work_.wait_for(lock, kIdleLife, [&] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!got || queue_.empty()) break;
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            ++busy_;
            lock.unlock();
            try {
                fn();
            } catch (...) {
            }
            lock.lock();
            --busy_;
            space_.notify_all();
        }
        --workers_;
        space_.notify_all();
    }

    std::size_t cap_;
    std::size_t busy_ = 0, idle_ = 0, workers_ = 0;
    bool stopping_ = false;
    std::deque<std::function<void()>> queue_;
    std::mutex mu_;
    std::condition_variable work_, space_;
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
        server_.set_socket_options([this](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof(yes));
            listen_socket_ = sock;
        });
        // Answers go out as they are written: with Nagle's algorithm, a response written in two parts waits
        // for the client's delayed acknowledgement (about 40 ms) on every keep-alive request. The facade's
        // answers are written in one part anyway (OneWriteServer); a streamed one would not wait either.
        server_.set_tcp_nodelay(true);
        server_.set_payload_max_length(opts_.max_body_bytes);
        server_.set_read_timeout(opts_.read_timeout_sec, 0);
        server_.set_keep_alive_max_count(1000);
        // The dashboard polls every few seconds: a connection kept open that long is reused by the next poll.
        server_.set_keep_alive_timeout(kKeepAliveSec);
        auto serve = [this](const httplib::Request& in, httplib::Response& out) {
            // The library chooses the answer's encoding from this request after the handler returns. It
            // compresses "br" at brotli's highest quality (over half a second for the dashboard page on
            // this machine); without "br" on offer it uses gzip, which takes milliseconds.
            drop_brotli(const_cast<httplib::Request&>(in)); // the library's own request object, not const
            RawRequest req;
            req.method = in.method;
            req.path = in.path;
            req.target = in.target;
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
        } else {
            if (!server_.bind_to_port(host, port)) {
                error = "cannot bind " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
                return false;
            }
            bound_port = port;
        }
        // The library listens with a backlog of 5: a burst of new connections overflows it and the kernel
        // drops their SYNs, which costs each of them a one-second retransmission. Listening again on the
        // same socket only raises the backlog.
        if (listen_socket_ != INVALID_SOCKET) ::listen(listen_socket_, kListenBacklog);
        return true;
    }
    void listen() override { server_.listen_after_bind(); }
    void stop() override {
        if (server_.is_running()) server_.stop();
    }
    bool is_running() const override { return server_.is_running(); }
    std::size_t active_connections() const override { return queue_ ? queue_->active() : 0; }

  private:
    static constexpr int kListenBacklog = 1024;
    static constexpr time_t kKeepAliveSec = 30;

    static void drop_brotli(httplib::Request& req) {
        auto range = req.headers.equal_range("Accept-Encoding");
        for (auto it = range.first; it != range.second; ++it) {
            std::string kept;
            std::size_t start = 0;
            while (start <= it->second.size()) {
                std::size_t end = it->second.find(',', start);
                if (end == std::string::npos) end = it->second.size();
                std::string item = it->second.substr(start, end - start);
                std::size_t a = item.find_first_not_of(" \t");
                std::string name =
                    a == std::string::npos ? "" : item.substr(a, item.find_first_of(" \t;", a) - a);
                if (!name.empty() && name != "br") kept += (kept.empty() ? "" : ", ") + item.substr(a);
                start = end + 1;
            }
            it->second = kept;
        }
    }

    BackendOptions opts_;
    socket_t listen_socket_ = INVALID_SOCKET;
    BackendHandler handler_;
    OneWriteServer server_;
    ConnectionThreads* queue_ = nullptr;
};

} // namespace

} // namespace dz::web

extern "C" __attribute__((visibility("default"))) dz::web::HttpBackend*
dozude_http_backend_create_v1(const dz::web::BackendOptions& opts, dz::web::BackendHandler handler) {
    return new dz::web::HttplibBackend(opts, std::move(handler));
}
