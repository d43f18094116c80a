// The HTTP/1.1 server on a TCP socket that hands every request to one Handler. Each connection
// runs its requests on a thread of its own, so a handler may block (a start-up wait, an event
// stream); the socket work itself runs on a small pool of I/O threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "httpapi/http.h"

namespace httpapi {

struct ListenerOptions {
  // Longest wait for a request's header, also while a kept-alive connection is idle.
  std::chrono::milliseconds header_timeout{30000};
  // Longest pause within a request body: a read that gets no byte for this long fails.
  std::chrono::milliseconds body_idle_timeout{60000};
  // How long Shutdown gives open requests before their connections are closed.
  std::chrono::milliseconds grace{2000};
  int io_threads = 2;
};

// What a connection does with its requests:
// - a request's `done` token fires when its peer goes away (noticed once its body has been read,
//   or by a body read that fails) or when the server closes the connection;
// - a body read fails at once when the peer has gone, its framing is broken, or no byte came for
//   body_idle_timeout; the connection is closed after the answer;
// - framing faults are answered before any handler runs and close the connection: a transfer
//   coding other than "chunked" 501, a second Host header or a malformed length 400; a chunked
//   body is read by ChunkedReader (chunked.h), whose faults fail the body read;
// - a body the handler left unread is drained (up to 64 KiB) to keep the connection; a longer
//   one closes it, after the answer, without reading on;
// - every socket it opens is close-on-exec, so worker programs never inherit one;
// - failures to accept (no descriptor left) are retried after a growing pause;
// - HEAD requests get the headers a GET would have, without a body;
// - an answer without a declared length is sent with a computed Content-Length when the handler
//   ends before it flushed, and chunked otherwise;
// - the raw request target, the raw and decoded path and the raw query reach the handler as
//   sent; dot segments are left alone.
class Listener {
 public:
  explicit Listener(Handler handler, ListenerOptions options = {});
  ~Listener();  // Shutdown
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens on the address ("127.0.0.1") and port (0: a free one) and starts
  // accepting. Throws std::system_error when the address cannot be bound.
  void Start(std::string_view address, uint16_t port);
  // The bound port (after Start).
  uint16_t port() const;

  // Stops accepting, closes idle connections at once, lets open requests finish for the grace
  // time, then closes every connection and waits until all connection threads have ended.
  // Safe to call more than once.
  void Shutdown();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpapi
