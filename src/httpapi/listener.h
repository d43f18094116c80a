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
  // How long a body may keep its connection waiting in all, over every read of it (time its
  // handler spends between reads does not count): body_time, plus one second for every
  // body_rate_floor bytes that arrived. A read fails once that is used up.
  std::chrono::milliseconds body_time{60000};
  size_t body_rate_floor = 64 * 1024;
  // The same for a connection that has not shown the token: this long in all, whatever came.
  std::chrono::milliseconds anonymous_body_time{10000};
  // Longest pause in sending an answer: a write the client takes no byte of for this long fails,
  // and the connection closes. Every byte it takes renews it, so a client that reads slowly but
  // steadily gets the whole answer, and one that stops reading lets go of its answer.
  std::chrono::milliseconds write_idle_timeout{30000};
  // The bytes of answers that handlers have handed over whole and their clients have not taken
  // yet, over all connections together. An answer of at least 64 KiB that would pass it is
  // answered 503 instead; smaller ones, and answers a handler streams (it sends them itself,
  // with the write idle limit), are not counted.
  size_t held_answer_bytes = size_t{256} << 20;
  // Connections that have not shown the token (see Request::authenticated) at most; 0: half of
  // what the descriptor limit allows, and no more than 512.
  size_t max_anonymous = 0;
  // A connection that has not shown the token is closed for a newer one only once it is this old,
  // so that every connection gets the time to show it.
  std::chrono::milliseconds anonymous_grace{250};
  // A connection that ends with input unread (a refused body, the rest of a header past its
  // bound) first reads what its client still sends and throws it away, so that a client that
  // writes its whole request before it reads gets to read the answer: for at most linger_time
  // and linger_bytes, and only while the client keeps sending. At most max_lingering
  // connections do that at once, and at most half of them connections that have not shown the
  // token; the others close at once.
  std::chrono::milliseconds linger_time{5000};
  uint64_t linger_bytes = uint64_t{1} << 30;
  size_t max_lingering = 32;
  // How long Shutdown gives open requests before their connections are closed.
  std::chrono::milliseconds grace{2000};
  int io_threads = 2;
};

// What a connection does with its requests:
// - a connection that has not shown the token is "anonymous" until a request of it does
//   (Request::authenticated); anonymous connections are capped (max_anonymous, and the
//   descriptor limit), and a new connection at the cap closes the oldest anonymous one first
//   (once it is anonymous_grace old), in whatever stage it is; connections that showed the
//   token are never closed for room;
// - a request's `done` token fires when its peer goes away (noticed once its body has been read,
//   or by a body read that fails) or when the server closes the connection;
// - a body read fails at once when the peer has gone, its framing is broken, no byte came for
//   body_idle_timeout, or the body has used up its time (body_time, anonymous_body_time); the
//   connection is closed after the answer;
// - framing faults are answered before any handler runs and close the connection: a transfer
//   coding other than "chunked" 501, a second Host header or a malformed length 400, a header
//   past its bound (16 KiB before the token was shown, 1 MiB after) 431, each with a text that
//   says what was wrong; a chunked
//   body is read by ChunkedReader (chunked.h), whose faults fail the body read;
// - a body the handler left unread is drained (up to 64 KiB) to keep the connection when the
//   answer is no refusal (below 400) and the connection showed the token; a longer one, one of
//   a refused request, and any on an anonymous connection close it with the answer
//   ("Connection: close"), without reading on for the request (the linger above still reads
//   away what follows);
// - every socket it opens is close-on-exec, so worker programs never inherit one;
// - failures to accept (no descriptor left) are retried after a growing pause;
// - an answer the handler writes whole with its Content-Length (WriteBody, WriteJSON) is handed
//   over: it is sent once the handler returned, so that what the handler held meanwhile is let
//   go while a slow client reads; such answers wait within held_answer_bytes in all, and an
//   answer past it is answered 503 "busy";
// - every write renews its deadline with each byte the client takes (write_idle_timeout);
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
