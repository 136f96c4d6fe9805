#include "web/plugin/httplib_connection.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace dz::web {

namespace {

// poll() on one socket; the number of ready sockets (0 at the timeout), or -1 on an error.
int wait_for(socket_t sock, short events, int timeout_ms) {
    pollfd p{sock, events, 0};
    for (;;) {
        int ready = ::poll(&p, 1, timeout_ms);
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

int to_ms(time_t sec, time_t usec) {
    return static_cast<int>(std::min<long long>(sec * 1000LL + usec / 1000, 24LL * 3600 * 1000));
}

bool address_text(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
    if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) return false;
    port = addr.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port)
                                     : ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    std::array<char, NI_MAXHOST> host{};
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host.data(),
                    static_cast<socklen_t>(host.size()), nullptr, 0, NI_NUMERICHOST) != 0)
        return false;
    ip = host.data();
    return true;
}

// One accepted connection. Reads go through a buffer kept for the whole connection, so bytes of a next
// request that arrived with the current one are not lost. Writes go straight to the socket, except that
// after hold_header_block() the next write (the header block) waits for the one after it (the body), and
// both leave in one sendmsg().
class ConnectionStream final : public httplib::Stream {
  public:
    ConnectionStream(socket_t sock, int read_timeout_ms, int write_timeout_ms)
        : sock_(sock), read_ms_(read_timeout_ms), write_ms_(write_timeout_ms) {}

    bool is_readable() const override { return buffered() || wait_for(sock_, POLLIN, read_ms_) > 0; }

    // Writable within the write timeout and not closed by the peer (a stream's provider asks this to stop
    // writing to a client that has gone).
    bool is_writable() const override {
        if (wait_for(sock_, POLLOUT, write_ms_) <= 0) return false;
        if (wait_for(sock_, POLLIN, 0) == 0) return true;
        char byte;
        return ::recv(sock_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    ssize_t read(char* ptr, size_t size) override {
        if (!buffered()) {
            // Large reads go straight to the caller; small ones (the request line and headers are read a
            // byte at a time) through the buffer.
            const bool direct = size >= buffer_.size();
            ssize_t got = direct ? receive(ptr, size) : receive(buffer_.data(), buffer_.size());
            if (direct || got <= 0) return got;
            begin_ = 0;
            end_ = static_cast<std::size_t>(got);
        }
        std::size_t n = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_.data() + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (hold_ && held_.empty()) {
            held_.assign(ptr, size);
            return static_cast<ssize_t>(size);
        }
        return send_after_held(ptr, size) ? static_cast<ssize_t>(size) : -1;
    }

    // A connection's addresses do not change: they are looked up for its first request only.
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        if (!remote_.known) remote_.look_up(sock_, getpeername);
        ip = remote_.ip;
        port = remote_.port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        if (!local_.known) local_.look_up(sock_, getsockname);
        ip = local_.ip;
        port = local_.port;
    }
    socket_t socket() const override { return sock_; }

    bool buffered() const { return begin_ < end_; }
    // The next write is a header block whose body follows in the write after it.
    void hold_header_block() { hold_ = true; }
    // Ends a response: a header block still kept back (no body came) leaves now.
    bool flush() { return send_after_held(nullptr, 0); }

  private:
    // Whatever has arrived, else what arrives within the read timeout (-1 when nothing does). The bytes of a
    // request are usually there already: the connection waited for them before the request was read.
    ssize_t receive(char* ptr, size_t size) {
        for (bool waited = false;;) {
            ssize_t got = ::recv(sock_, ptr, size, MSG_DONTWAIT);
            if (got >= 0) return got;
            if (errno == EINTR) continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || waited) return -1;
            if (wait_for(sock_, POLLIN, read_ms_) <= 0) return -1;
            waited = true;
        }
    }

    // Sends the kept-back header block, if any, and `size` bytes at `ptr`, in one sendmsg() when the
    // socket takes them at once.
    bool send_after_held(const char* ptr, size_t size) {
        std::array<iovec, 2> parts{iovec{held_.data(), held_.size()}, iovec{const_cast<char*>(ptr), size}};
        hold_ = false;
        bool ok = send_all(parts.data(), parts.size());
        held_.clear();
        return ok;
    }

    bool send_all(iovec* parts, std::size_t count) {
        while (count > 0) {
            if (parts->iov_len == 0) {
                ++parts;
                --count;
                continue;
            }
            msghdr msg{};
            msg.msg_iov = parts;
            msg.msg_iovlen = count;
            ssize_t sent = ::sendmsg(sock_, &msg, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(sock_, POLLOUT, write_ms_) > 0)
                    continue;
                return false;
            }
            for (auto left = static_cast<std::size_t>(sent); left > 0;) {
                std::size_t used = std::min(left, parts->iov_len);
                parts->iov_base = static_cast<char*>(parts->iov_base) + used;
                parts->iov_len -= used;
                left -= used;
                if (parts->iov_len == 0) {
                    ++parts;
                    --count;
                }
            }
        }
        return true;
    }

    struct Address {
        bool known = false;
        std::string ip;
        int port = -1;
        void look_up(socket_t sock, int (*name_of)(int, sockaddr*, socklen_t*)) {
            sockaddr_storage addr{};
            socklen_t len = sizeof addr;
            known = name_of(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
                    address_text(addr, len, ip, port);
        }
    };

    socket_t sock_;
    int read_ms_, write_ms_;
    mutable Address remote_, local_;
    std::array<char, 4096> buffer_{};
    std::size_t begin_ = 0, end_ = 0;
    bool hold_ = false;
    std::string held_;
};

// The connection the calling worker thread is serving: the post-routing handler runs on that thread, in
// the middle of writing the response.
thread_local ConnectionStream* t_connection = nullptr;

} // namespace

OneWriteServer::OneWriteServer() {
    set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (t_connection && !res.content_provider_ && !res.body.empty() && req.method != "HEAD")
            t_connection->hold_header_block();
    });
}

bool OneWriteServer::wait_for_request(socket_t sock) const {
    // Checked in short slices so that a stopping server is not held up by an idle keep-alive connection.
    constexpr auto kSlice = std::chrono::milliseconds(100);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        int ready = wait_for(sock, POLLIN, static_cast<int>(std::min(left, kSlice).count()));
        if (ready != 0) return ready > 0;
    }
    return false;
}

bool OneWriteServer::process_and_close_socket(socket_t sock) {
    // Closes the socket and forgets the connection however serving it ends.
    struct Serving {
        socket_t sock;
        ~Serving() {
            t_connection = nullptr;
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
        }
    } serving{sock};
    ConnectionStream stream(sock, to_ms(read_timeout_sec_, read_timeout_usec_),
                            to_ms(write_timeout_sec_, write_timeout_usec_));
    t_connection = &stream;
    bool ok = false;
    for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
        if (!stream.buffered() && !wait_for_request(sock)) break;
        bool closed = false;
        ok = process_request(stream, left == 1, closed, nullptr);
        ok = stream.flush() && ok;
        if (!ok || closed) break;
    }
    return ok;
}

} // namespace dz::web
