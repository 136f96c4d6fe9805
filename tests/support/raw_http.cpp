/*
 * Keeps one TCP connection to the loopback address and a buffer of bytes received but not yet
 * consumed. read_answer() parses the header block, waits for Content-Length body bytes and erases
 * exactly that answer from the buffer, so pipelined answers remain for the next call. read_until()
 * and read_to_end() only grow the buffer.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace dz::testing {

RawHttpConnection::RawHttpConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{30, 0}; // bounds a server that never answers
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // A failed connect leaves fd_ at -1, which turns every later send or read into a failure.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawHttpConnection::~RawHttpConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawHttpConnection::send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
        // MSG_NOSIGNAL makes a peer that closed give an error instead of SIGPIPE; the loop resends
        // the remainder after a partial send.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
}

bool RawHttpConnection::receive_more() {
    char chunk[16384];
    ssize_t n = fd_ >= 0 ? ::recv(fd_, chunk, sizeof chunk, 0) : -1;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

bool RawHttpConnection::read_until(std::string_view text) {
    while (buffer_.find(text) == std::string::npos)
        if (!receive_more()) return false;
    return true;
}

bool RawHttpConnection::read_to_end() {
    char byte;
    while (fd_ >= 0) {
        // Peeking one byte tells a clean close (0) apart from pending data, which receive_more()
        // then appends. A timeout or error returns false.
        ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK);
        if (n == 0) return true;
        if (n < 0 || !receive_more()) return false;
    }
    return false;
}

RawHttpConnection::Answer RawHttpConnection::read_answer(bool head_request) {
    Answer answer;
    if (!read_until("\r\n\r\n")) return answer;
    std::size_t head_end = buffer_.find("\r\n\r\n") + 4;
    std::string head = buffer_.substr(0, head_end);
    std::string lower = head;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t length = 0;
    // A HEAD answer's Content-Length describes a body that is not sent, so it is ignored there; no
    // such header means an empty body.
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos && !head_request)
        length = std::stoul(lower.substr(at + 17));
    while (buffer_.size() < head_end + length)
        if (!receive_more()) return answer;
    if (head.rfind("HTTP/1.1 ", 0) != 0) return answer;
    answer.status = std::stoi(head.substr(9, 3));
    answer.head = std::move(head);
    answer.body = buffer_.substr(head_end, length);
    buffer_.erase(0, head_end + length);
    return answer;
}

unsigned RawHttpConnection::data_segments_in() const {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (fd_ < 0 || getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    return info.tcpi_data_segs_in;
}

} // namespace dz::testing
