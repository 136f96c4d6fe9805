#pragma once
// A cpp-httplib server that reads and writes its connections itself, so that an answer whose body is
// complete when its headers are written leaves in one send. The library writes the header block and the
// body in two send() calls; with TCP_NODELAY (which streamed answers need) those leave as two segments, and
// a client reading the answer wakes twice. Here the header block of such an answer is kept back and goes
// out with the body in one sendmsg(). Answers written by a content provider (streams, whose first bytes may
// be far off) keep their header write as it is.
//
// The post-routing handler of the server is taken for this: it is where an answer's kind is known.
#include <httplib.h>

namespace dz::web {

class OneWriteServer : public httplib::Server {
  public:
    OneWriteServer();

  private:
    // Serves one accepted connection: keep-alive requests until the client stops, the keep-alive timeout
    // or count runs out, or the server stops; then closes the socket.
    bool process_and_close_socket(socket_t sock) override;
    // Waits up to the keep-alive timeout for the next request's first bytes; false at the timeout, on an
    // error, or when the server is stopping.
    bool wait_for_request(socket_t sock) const;
};

} // namespace dz::web
