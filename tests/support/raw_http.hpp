#pragma once
// A client on one kept-alive connection to 127.0.0.1 that writes requests exactly as given and reads the
// answers as they arrive, and can tell how many TCP segments with data the connection has received.
#include <string>
#include <string_view>

namespace dz::testing {

class RawHttpConnection {
  public:
    explicit RawHttpConnection(int port); // every read gives up after 30 s without data
    ~RawHttpConnection();
    RawHttpConnection(const RawHttpConnection&) = delete;
    RawHttpConnection& operator=(const RawHttpConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes);

    struct Answer {
        int status = 0;   // 0: no complete answer came
        std::string head; // status line and headers
        std::string body;
    };
    // Reads the next answer: the header block, then Content-Length bytes of body (none for a HEAD request).
    Answer read_answer(bool head_request = false);
    // Reads until `text` has arrived; false when the connection ended or went silent first. What arrived
    // and was not yet taken by read_answer() is in received().
    bool read_until(std::string_view text);
    // Reads until the server closes the connection; false when it stays open.
    bool read_to_end();
    const std::string& received() const { return buffer_; }

    // TCP segments carrying data that this connection has received so far.
    unsigned data_segments_in() const;

  private:
    bool receive_more();
    int fd_ = -1;
    std::string buffer_;
};

} // namespace dz::testing
