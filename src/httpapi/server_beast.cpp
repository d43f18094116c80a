// The socket side of the HTTP server: Boost.Beast parses requests, and a writer of our own
// frames the answers, so that streaming, flushing and HEAD behave exactly as the handlers
// expect. Nothing outside this file sees Beast or Asio.
#include <fmt/format.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "httpapi/body.h"
#include "httpapi/chunked.h"
#include "httpapi/listener.h"
#include "httpapi/respond.h"
#include "memtrim/memtrim.h"

namespace httpapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Above this many buffered body bytes an answer without a declared length goes out chunked.
constexpr size_t kBufferBeforeChunking = 4096;
// A handed-over answer this large counts against the bytes held for clients; smaller ones fit
// in the socket's own buffer at once.
constexpr size_t kCountedAnswerBytes = 64 * 1024;
// A held answer this large asks for a trim once it is let go.
constexpr size_t kTrimAfterAnswerBytes = size_t{1} << 20;
// A body the handler left unread is drained up to this size to keep the connection.
constexpr size_t kMaxDrain = 64 * 1024;
constexpr size_t kMaxHeaderBytes = 1 << 20;
// The header of a request on a connection that has not shown the token: real clients send a
// few KiB, and at the anonymous cap (512) this keeps what unfinished headers hold to a few MB.
constexpr size_t kAnonymousHeaderBytes = 16 * 1024;
// Room the read buffer gets while a body is read. A socket read takes as much as the buffer has
// free (Beast reads no less than 512 bytes and no more than 64 KiB at once), and each read costs
// a timer reset and two thread hand-overs, so a body is read into this much room; it is given
// back once the body is read, so that idle connections hold only what their header needed.
constexpr size_t kBodyReadRoom = 64 * 1024;
// What a 501 says of a transfer coding other than a lone "chunked".
constexpr std::string_view kOnlyChunked = "the engine reads no transfer coding but chunked";
// A lingering connection whose client sends nothing for this long has written all it meant to.
constexpr auto kLingerIdle = std::chrono::seconds(1);
// Pauses between accept attempts while no descriptor is left.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(10);
constexpr auto kLongestAcceptPause = std::chrono::milliseconds(1000);
// Descriptors kept free of connections: the engine needs some for its own files, pipes and
// workers, and a process with none left cannot even report an error properly.
constexpr rlim_t kReservedDescriptors = 128;
// Connections that have not shown the token at most, whatever the descriptor limit allows (each
// holds a thread); below that, half of the connections the descriptor limit allows, so that the
// other half stays for connections that showed it.
constexpr size_t kMostAnonymous = 512;

// How many connections may be open at once under the process's descriptor limit.
size_t ConnectionCap() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1 << 16;
  const rlim_t cur = lim.rlim_cur;
  return static_cast<size_t>(cur > 2 * kReservedDescriptors ? cur - kReservedDescriptors
                                                            : std::max<rlim_t>(cur / 2, 1));
}

using Strand = asio::strand<asio::io_context::executor_type>;
using SteadyClock = std::chrono::steady_clock;

bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

std::string FormatAddress(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

class Connection;

class Server {
 public:
  Server(Handler handler, ListenerOptions options)
      : handler_(std::move(handler)), options_(options), acceptor_(ioc_) {}

  void Start(std::string_view address, uint16_t port);
  void Shutdown();
  uint16_t port() const { return port_; }

  void Accept();
  enum class Accepted {
    kAll,     // nothing is waiting any more
    kNoRoom,  // no room before `pause` has passed
    kFull,    // no descriptor, or every connection showed the token: a growing pause
  };
  // Accepts what is waiting, as long as there is room.
  Accepted AcceptPending(SteadyClock::duration& pause);
  // Makes room for one more connection, under mu_: true when there is room (closing the oldest
  // anonymous connection when that is needed); otherwise false, with `pause` set when room comes
  // by itself after that time (and left alone when only the end of a connection makes room).
  bool MakeRoom(std::optional<SteadyClock::duration>& pause);
  void PauseAccepting(std::optional<SteadyClock::duration> pause);
  void Adopt(int fd);
  // The connection showed the token: it leaves the anonymous ones.
  void Authenticated(Connection* c);
  void Finished(Connection* c);
  // Joins and frees the connections whose threads have ended.
  void Reap();
  // Counts an answer of n bytes as held until ReleaseAnswer; false (nothing counted) when it
  // would pass held_answer_bytes.
  bool HoldAnswer(size_t n) {
    size_t now = held_.load();
    do {
      if (now + n > options_.held_answer_bytes) return false;
    } while (!held_.compare_exchange_weak(now, now + n));
    return true;
  }
  void ReleaseAnswer(size_t n) { held_ -= n; }
  // Takes one of the places for lingering connections; false when all are taken. Connections
  // that have not shown the token get half of them at most, so that a peer without it cannot
  // keep the user's own refusals from being read.
  bool TakeLingerPlace(bool anonymous) {
    std::lock_guard lock(linger_mu_);
    const size_t most = options_.max_lingering;
    if (lingering_ >= most) return false;
    if (anonymous && lingering_anonymous_ >= std::max<size_t>(most / 2, 1)) return false;
    ++lingering_;
    if (anonymous) ++lingering_anonymous_;
    return true;
  }
  void LeaveLingerPlace(bool anonymous) {
    std::lock_guard lock(linger_mu_);
    --lingering_;
    if (anonymous) --lingering_anonymous_;
  }

  Handler handler_;
  ListenerOptions options_;
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  tcp::acceptor acceptor_;
  std::vector<std::jthread> io_threads_;
  uint16_t port_ = 0;
  tcp protocol_ = tcp::v4();
  size_t max_open_ = 0;
  size_t max_anonymous_ = 0;
  std::chrono::milliseconds accept_pause_{0};  // on the I/O threads, one accept at a time
  std::atomic<bool> stopping_{false};
  bool shut_down_ = false;
  // Bytes of handed-over answers not yet taken by their clients.
  std::atomic<size_t> held_{0};
  // Connections that read away their client's input before they close, and those of them that
  // have not shown the token.
  std::mutex linger_mu_;
  size_t lingering_ = 0;
  size_t lingering_anonymous_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<Connection>> open_;
  // The anonymous connections of open_ in the order they came, oldest first; a connection is
  // taken out when it shows the token, is closed for room, or ends.
  std::list<Connection*> anonymous_;
  // Connections closed for room whose threads have not ended yet.
  size_t evicted_ = 0;
  std::vector<std::shared_ptr<Connection>> done_;
};

// One TCP connection; its requests run one after another on its own thread. All socket
// operations run on the connection's strand; the thread waits for each one.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The socket's executor must be the strand, so that its completions run on it.
  Connection(Server& server, Strand strand, tcp::socket socket)
      : server_(server), strand_(std::move(strand)), stream_(std::move(socket)) {}

  // --- the server's bookkeeping, under its mu_ ---
  SteadyClock::time_point accepted_ = SteadyClock::now();
  std::list<Connection*>::iterator anonymous_at_;
  bool listed_anonymous_ = false;
  bool evicted_ = false;
  // Set once a request showed the token; read by the connection's own thread.
  std::atomic<bool> authenticated_{false};

  void Begin() {
    thread_ = std::jthread([self = shared_from_this()] { self->Run(); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  // Closes the connection if it waits for a request; open requests finish first.
  void CloseIfIdle() {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->idle_) self->CloseNow();
    });
  }
  // Closes the connection whatever it does, and ends its request.
  void ForceClose() {
    {
      std::lock_guard lock(stop_mu_);
      forced_ = true;
      stop_.request_stop();
    }
    asio::post(strand_, [self = shared_from_this()] { self->CloseNow(); });
  }

  // --- used by the writer and the body reader, on the connection's thread ---

  // Sends the bytes; false when the connection failed. A write fails when the client takes no
  // byte of what is queued for it for the write idle limit: each look at the socket's queue
  // that finds it shorter renews the limit, so a client that reads slowly but steadily gets the
  // whole answer, and one that stops reading ends its connection and lets go of its answer.
  bool Send(std::string_view bytes) {
    if (failed_) return false;
    while (!bytes.empty()) {
      size_t sent = 0;
      error_code ec = Await([&](auto done) {
        auto watch = std::make_shared<WriteWatch>(strand_);
        stream_.socket().async_write_some(
            asio::buffer(bytes.data(), bytes.size()),
            [watch, &sent, done = std::move(done)](error_code e, size_t n) mutable {
              watch->finished = true;
              watch->timer.cancel();
              sent = n;
              done(e, n);
            });
        WatchWrite(watch, UnsentBytes());
      });
      bytes.remove_prefix(std::min(sent, bytes.size()));
      if (ec) {
        failed_ = true;
        return false;
      }
    }
    return true;
  }

  bool HoldAnswer(size_t n) { return server_.HoldAnswer(n); }
  void ReleaseAnswer(size_t n) { server_.ReleaseAnswer(n); }
  size_t HeldAnswerLimit() const { return server_.options_.held_answer_bytes; }

  // Reads up to n body bytes into dst; 0 at the end of the body. Throws when the peer has gone,
  // the framing is broken or no byte came within the idle limit; every later read throws too,
  // the request's `done` fires, and the connection closes after the answer.
  size_t ReadBody(char* dst, size_t n) {
    if (n == 0 || BodyDone()) return 0;
    if (read_failed_) throw std::system_error(read_error_, "reading the request body");
    if (expect_continue_ && !head_sent_) {
      expect_continue_ = false;
      Send("HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (chunked_) return ReadChunked(dst, n);
    MakeBodyRoom();
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = dst;
      body.size = n;
      body.more = true;
      error_code ec = AwaitBody(
          [&](auto done) { bhttp::async_read_some(stream_, buffer_, *parser_, std::move(done)); });
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) ReadFailed(ec);
      size_t got = n - body.size;
      body_received_ += got;
      if (parser_->is_done()) BodyRead();
      if (got > 0) return got;
    }
    return 0;
  }

  bool head_sent_ = false;

 private:
  // The deadline of one socket write, on the strand.
  struct WriteWatch {
    explicit WriteWatch(const Strand& strand) : timer(strand) {}
    asio::steady_timer timer;
    bool finished = false;
  };

  // Bytes the socket holds that the client has not taken yet.
  size_t UnsentBytes() {
    int queued = 0;
    if (::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<size_t>(queued);
  }

  // Looks at the socket's queue once every write idle limit while the write waits: a queue that
  // did not get shorter means the client took nothing, and the write is ended.
  void WatchWrite(const std::shared_ptr<WriteWatch>& watch, size_t unsent) {
    watch->timer.expires_after(server_.options_.write_idle_timeout);
    watch->timer.async_wait([this, watch, unsent](error_code ec) {
      if (ec || watch->finished) return;
      const size_t now = UnsentBytes();
      if (now < unsent) {
        WatchWrite(watch, now);
        return;
      }
      error_code ignored;
      stream_.socket().cancel(ignored);
    });
  }

  [[noreturn]] void ReadFailed(error_code ec) {
    read_failed_ = true;
    read_error_ = ec;
    {
      std::lock_guard lock(stop_mu_);
      stop_.request_stop();
    }
    throw std::system_error(ec, "reading the request body");
  }

  // A chunked body goes through our own reader, which holds sizes and framing to what a
  // client may mean; the bytes it does not use stay in the buffer for the next request.
  size_t ReadChunked(char* dst, size_t n) {
    for (;;) {
      if (buffer_.size() > 0) {
        auto data = buffer_.data();
        size_t produced = 0;
        const size_t used = chunked_reader_.Read(
            std::string_view(static_cast<const char*>(data.data()), data.size()), dst, n, produced);
        buffer_.consume(used);
        if (chunked_reader_.failed()) ReadFailed(bhttp::error::bad_chunk);
        if (chunked_reader_.done()) BodyRead();
        if (produced > 0 || chunked_reader_.done()) return produced;
      }
      auto space = buffer_.prepare(kBodyReadRoom);
      size_t got = 0;
      error_code ec = AwaitBody([&](auto done) {
        stream_.async_read_some(space,
                                [&got, done = std::move(done)](error_code e, size_t k) mutable {
                                  got = k;
                                  done(e, k);
                                });
      });
      buffer_.commit(got);
      body_received_ += got;
      if (ec == asio::error::eof) ec = bhttp::error::partial_message;
      if (ec) ReadFailed(ec);
    }
  }

  bool BodyDone() const { return chunked_ ? chunked_reader_.done() : parser_->is_done(); }

  // Makes room in the read buffer for the next piece of a declared body, up to what is left of
  // it beyond the bytes already there, so that each socket read can take kBodyReadRoom bytes;
  // the idle limit still applies to each read.
  void MakeBodyRoom() {
    const uint64_t left = parser_->content_length_remaining().value_or(0);
    const size_t buffered = buffer_.size();
    if (left <= buffered) return;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kBodyReadRoom, left - buffered));
    if (buffer_.capacity() - buffered < want) buffer_.reserve(buffered + want);
  }

  // The body has been read: the buffer keeps only the bytes that came after it (the start of
  // the next request), and a background read watches for the peer's end.
  void BodyRead() {
    buffer_.shrink_to_fit();
    StartBackgroundRead();
  }

  // What is left of the body's time for the next read: the idle limit, or less when the body's
  // time in all runs out first.
  SteadyClock::duration BodyWaitLeft() const {
    const auto& o = server_.options_;
    SteadyClock::duration budget;
    if (authenticated_) {
      const size_t floor = std::max<size_t>(o.body_rate_floor, 1);
      budget = SteadyClock::duration(o.body_time) +
               std::chrono::seconds(static_cast<int64_t>(body_received_ / floor));
    } else {
      budget = o.anonymous_body_time;
    }
    return std::min<SteadyClock::duration>(o.body_idle_timeout, budget - body_waited_);
  }

  // One read of the body, limited by BodyWaitLeft; the time it waited counts against the body.
  template <typename Init>
  error_code AwaitBody(Init init) {
    const auto left = BodyWaitLeft();
    if (left <= SteadyClock::duration::zero()) return beast::error::timeout;
    const auto start = SteadyClock::now();
    error_code ec = Await([&](auto done) {
      stream_.expires_after(left);
      init([this, done = std::move(done)](error_code e, size_t got) mutable {
        stream_.expires_never();
        done(e, got);
      });
    });
    body_waited_ += SteadyClock::now() - start;
    return ec;
  }

  template <typename Init>
  error_code Await(Init init) {
    std::promise<error_code> p;
    auto f = p.get_future();
    asio::post(strand_, [&] { init([&p](error_code ec, size_t = 0) { p.set_value(ec); }); });
    return f.get();
  }

  // Whether bytes of the peer wait to be read, in the buffer or on the socket.
  bool InputWaiting() {
    if (buffer_.size() > 0) return true;
    pollfd ready{stream_.socket().native_handle(), POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
  }

  void CloseNow() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  // Once the body is read, a one-byte read notices a peer that goes away; a byte that does
  // arrive belongs to the next request.
  void StartBackgroundRead() {
    if (background_) return;
    background_.emplace();
    background_done_ = background_->get_future();
    asio::post(strand_, [this] {
      stream_.socket().async_read_some(asio::buffer(&background_byte_, 1),
                                       [this](error_code ec, size_t n) {
                                         if (n == 1) background_got_ = true;
                                         if (ec && ec != asio::error::operation_aborted) {
                                           // The peer hung up (or reset): its end is used up
                                           // here, so the connection must not wait for another
                                           // request.
                                           peer_gone_ = true;
                                           std::lock_guard lock(stop_mu_);
                                           stop_.request_stop();
                                         }
                                         background_->set_value();
                                       });
    });
  }

  // Ends the background read, keeping a byte that arrived.
  void EndBackgroundRead() {
    if (!background_) return;
    asio::post(strand_, [this] {
      error_code ignored;
      stream_.socket().cancel(ignored);
    });
    background_done_.wait();
    background_.reset();
    if (background_got_) {
      auto mb = buffer_.prepare(1);
      std::memcpy(mb.data(), &background_byte_, 1);
      buffer_.commit(1);
      background_got_ = false;
    }
  }

  void Run();
  bool ServeOne();
  // A framing fault of the header that no handler may see: the answer's status and texts.
  struct Fault {
    int status;
    std::string_view reason;
    std::string_view detail;
  };
  std::optional<Fault> FramingFault() const;
  // Answers a request refused before any handler saw it, and closes the connection after
  // reading away what its client still sends: `detail` says what was wrong.
  void AnswerBadRequest(int status, std::string_view text, std::string_view detail = {});
  // Declared body bytes not yet read (0 for a chunked body or none).
  uint64_t UnreadDeclared() const {
    if (BodyDone() || chunked_) return 0;
    return parser_->content_length_remaining().value_or(0);
  }
  // A body read that failed on the body's framing: the client is still there, sending.
  bool FramingBroken() const { return read_failed_ && read_error_ == bhttp::error::bad_chunk; }
  void Linger();

  Server& server_;
  Strand strand_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::mutex stop_mu_;
  std::stop_source stop_;  // the current request's; guarded by stop_mu_
  bool forced_ = false;
  bool idle_ = false;         // on the strand only
  bool failed_ = false;       // sending failed
  bool read_failed_ = false;  // a body read failed; the connection ends after the answer
  error_code read_error_;
  bool linger_ = false;  // close after reading away what is left of the input
  bool expect_continue_ = false;
  bool chunked_ = false;
  ChunkedReader chunked_reader_;
  // The current body: bytes read, and the time its reads have waited.
  uint64_t body_received_ = 0;
  SteadyClock::duration body_waited_{};
  std::optional<std::promise<void>> background_;
  std::future<void> background_done_;
  char background_byte_ = 0;
  bool background_got_ = false;
  bool peer_gone_ = false;  // the background read saw the peer's end
  std::jthread thread_;
};

class ConnectionBody : public Body {
 public:
  explicit ConnectionBody(Connection& c) : c_(c) {}
  size_t Read(char* dst, size_t n) override { return c_.ReadBody(dst, n); }

 private:
  Connection& c_;
};

// Frames one answer on the connection.
class Writer : public ResponseWriter {
 public:
  Writer(Connection& c, bool head, bool close) : c_(c), head_(head), close_(close) {}

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
  }

  bool Write(std::string_view bytes) override {
    WriteHeader(200);
    if (failed_) return false;
    if (head_ || !BodyAllowed(status_)) {
      written_ += bytes.size();
      return true;
    }
    if (c_.head_sent_) return SendBody(bytes);
    pending_.append(bytes);
    // An answer written whole with its length is handed over: it is sent once the handler has
    // returned, so that a slow client does not keep what the handler built meanwhile.
    if (!flushed_ && pending_.size() == DeclaredLength()) return true;
    if (pending_.size() >= kBufferBeforeChunking) return Flush();
    return true;
  }

  bool Flush() override {
    WriteHeader(200);
    flushed_ = true;
    if (failed_) return false;
    if (!c_.head_sent_) SendHead(false);
    if (!pending_.empty()) {
      std::string data = std::move(pending_);
      pending_.clear();
      SendBody(data);
    }
    return !failed_;
  }

  // Completes the answer after the handler returned.
  void Finish() {
    WriteHeader(200);
    size_t held = 0;
    if (!c_.head_sent_ && pending_.size() >= kCountedAnswerBytes) {
      if (c_.HoldAnswer(pending_.size())) {
        held = pending_.size();
      } else {
        Busy();
      }
    }
    if (!c_.head_sent_) {
      SendHead(true);
      if (!pending_.empty()) SendBody(pending_);
    } else if (!pending_.empty()) {
      SendBody(pending_);
    }
    std::string().swap(pending_);
    if (held > 0) {
      c_.ReleaseAnswer(held);
      // The allocator keeps what large answers leave; a client that read it (or went away)
      // should not leave the engine larger.
      if (held >= kTrimAfterAnswerBytes) memtrim::Soon();
    }
    if (chunked_ && !failed_) failed_ = !c_.Send("0\r\n\r\n");
  }

  bool failed() const { return failed_; }
  int status() const { return status_ == 0 ? 200 : status_; }
  // The answer asked for the connection to be closed.
  bool closes() const { return close_; }

 private:
  void SendHead(bool final) {
    bool allowed = BodyAllowed(status_);
    if (allowed && !headers_.Has("Content-Length") && !headers_.Has("Transfer-Encoding")) {
      if (final && (!head_ || written_ > 0)) {
        headers_.Set("Content-Length", std::to_string(head_ ? written_ : pending_.size()));
      } else if (!head_) {
        chunked_ = true;
        headers_.Set("Transfer-Encoding", "chunked");
      }
    }
    if (const std::string* conn = headers_.Get("Connection"); conn && EqualFold(*conn, "close")) {
      close_ = true;
    }
    // A connection that has not shown the token gets one answer.
    if (!c_.authenticated_) close_ = true;
    if (close_) headers_.Set("Connection", "close");
    std::string head =
        fmt::format("HTTP/1.1 {} {}\r\n", status_,
                    std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status_))));
    for (const auto& f : headers_.fields()) {
      head += f.name;
      head += ": ";
      head += f.value;
      head += "\r\n";
    }
    head += "\r\n";
    c_.head_sent_ = true;
    if (!c_.Send(head)) failed_ = true;
  }

  // The Content-Length the handler set, or npos.
  size_t DeclaredLength() const {
    const std::string* text = headers_.Get("Content-Length");
    if (!text || text->empty() || text->size() > 18) return std::string::npos;
    size_t n = 0;
    for (char c : *text) {
      if (c < '0' || c > '9') return std::string::npos;
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    return n;
  }

  // The answer in place of one that would pass the bytes held for clients that have not read.
  void Busy() {
    auto body = pyjson::NewObject();
    body->Set("error", "The engine holds " + SizeText(static_cast<int64_t>(c_.HeldAnswerLimit())) +
                           " of answers that their clients have not read yet; try again in a "
                           "moment");
    headers_ = Headers();
    status_ = 503;
    pending_ = pyjson::Answer(body);
    headers_.Set("Content-Type", "application/json");
  }

  bool SendBody(std::string_view bytes) {
    if (failed_) return false;
    if (bytes.empty()) return true;
    bool ok;
    if (chunked_) {
      std::string framed = fmt::format("{:x}\r\n", bytes.size());
      framed.append(bytes);
      framed += "\r\n";
      ok = c_.Send(framed);
    } else {
      ok = c_.Send(bytes);
    }
    if (!ok) failed_ = true;
    return ok;
  }

  Connection& c_;
  bool head_;
  bool close_;
  Headers headers_;
  int status_ = 0;
  std::string pending_;
  size_t written_ = 0;
  bool chunked_ = false;
  bool failed_ = false;
  bool flushed_ = false;  // the handler flushed: it streams its answer
};

void Connection::AnswerBadRequest(int status, std::string_view text, std::string_view detail) {
  std::string body = fmt::format("{} {}", status, text);
  if (!detail.empty()) fmt::format_to(std::back_inserter(body), ": {}\n", detail);
  // The rest of the request is unread: a header past its bound, or a body nobody will read.
  linger_ = Send(
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
                  "{}\r\nConnection: close\r\n\r\n{}",
                  status, text, body.size(), body));
}

void Connection::Run() {
  while (ServeOne()) {
  }
  if (linger_) Linger();
  asio::post(strand_, [self = shared_from_this()] { self->CloseNow(); });
  // Wait for the close to have run, so no operation is left on the strand.
  std::promise<void> p;
  auto f = p.get_future();
  asio::post(strand_, [&p] { p.set_value(); });
  f.wait();
  server_.Finished(this);
}

// Closing with unread input makes the kernel send a reset, which can destroy the answer before
// the client has read it: a client that writes its whole request before it reads (as ordinary
// clients do without "Expect: 100-continue") would see a broken pipe instead of the refusal.
// So the connection stops sending and reads what comes and throws it away, until the client
// ends, stays quiet for kLingerIdle, or the linger's time or bytes run out, whichever is first;
// at most max_lingering connections do that at once (half of them for connections without the
// token), the others close at once.
void Connection::Linger() {
  const auto& o = server_.options_;
  const bool anonymous = !authenticated_;
  if (!server_.TakeLingerPlace(anonymous)) return;
  std::promise<void> shut;
  asio::post(strand_, [&] {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    shut.set_value();
  });
  shut.get_future().wait();
  const auto end = SteadyClock::now() + o.linger_time;
  // What the buffer already held is thrown away with the rest.
  buffer_.clear();
  buffer_.shrink_to_fit();
  std::vector<char> sink(kBodyReadRoom);
  uint64_t total = 0;
  while (total < o.linger_bytes && !server_.stopping_) {
    const auto now = SteadyClock::now();
    if (now >= end) break;
    size_t got = 0;
    error_code ec = Await([&](auto done) {
      stream_.expires_at(std::min(end, now + kLingerIdle));
      stream_.async_read_some(asio::buffer(sink),
                              [this, &got, done = std::move(done)](error_code e, size_t n) mutable {
                                stream_.expires_never();
                                got = n;
                                done(e, n);
                              });
    });
    if (ec) break;
    total += got;
  }
  server_.LeaveLingerPlace(anonymous);
}

std::optional<Connection::Fault> Connection::FramingFault() const {
  const auto& msg = parser_->get();
  size_t hosts = 0;
  std::vector<std::string> codings;
  for (const auto& f : msg) {
    if (f.name() == bhttp::field::host) ++hosts;
    if (f.name() != bhttp::field::transfer_encoding) continue;
    std::string_view v = f.value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) codings.emplace_back(item);
    }
  }
  // Two Host headers leave it open which host the client meant, and so what the loopback
  // check would examine.
  if (hosts > 1) return Fault{400, "Bad Request", "the request has more than one Host header"};
  if (!codings.empty() && !(codings.size() == 1 && EqualFold(codings[0], "chunked"))) {
    return Fault{501, "Not Implemented", kOnlyChunked};
  }
  return std::nullopt;
}

// Serves one request; false when the connection is to be closed.
bool Connection::ServeOne() {
  parser_.emplace();
  const size_t header_limit = authenticated_ ? kMaxHeaderBytes : kAnonymousHeaderBytes;
  parser_->header_limit(static_cast<std::uint32_t>(header_limit));
  parser_->body_limit(boost::none);
  head_sent_ = false;
  failed_ = false;
  std::stop_token done;
  {
    std::lock_guard lock(stop_mu_);
    stop_ = std::stop_source();
    if (forced_) stop_.request_stop();
    done = stop_.get_token();
  }

  {
    std::promise<error_code> p;
    auto f = p.get_future();
    asio::post(strand_, [&] {
      idle_ = true;
      if (server_.stopping_) {
        p.set_value(asio::error::shut_down);
        return;
      }
      stream_.expires_after(server_.options_.header_timeout);
      bhttp::async_read_header(stream_, buffer_, *parser_,
                               [&](error_code ec, size_t) { p.set_value(ec); });
    });
    error_code ec = f.get();
    asio::post(strand_, [this] {
      idle_ = false;
      stream_.expires_never();
    });
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        AnswerBadRequest(431, "Request Header Fields Too Large",
                         fmt::format("the request line and header fields come to more than the "
                                     "{} the engine takes",
                                     SizeText(static_cast<int64_t>(header_limit))));
      } else if (ec == bhttp::error::bad_transfer_encoding) {
        AnswerBadRequest(501, "Not Implemented", kOnlyChunked);
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        AnswerBadRequest(400, "Bad Request", ec.message());
      }
      return false;
    }
  }

  if (auto fault = FramingFault()) {
    AnswerBadRequest(fault->status, fault->reason, fault->detail);
    return false;
  }
  auto& msg = parser_->get();
  Request request;
  request.method = std::string(msg.method_string());
  request.target = std::string(msg.target());
  if (!SplitTarget(request.target, request)) {
    AnswerBadRequest(400, "Bad Request", "the request target is not a valid path and query");
    return false;
  }
  for (const auto& f : msg) {
    request.headers.Add(std::string_view(f.name_string()), std::string_view(f.value()));
  }
  if (request.host.empty()) {
    if (const std::string* h = request.headers.Get("Host")) request.host = *h;
  }
  error_code ec;
  tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
  if (!ec) request.remote_addr = FormatAddress(peer);
  if (auto len = parser_->content_length()) {
    request.content_length = static_cast<int64_t>(*len);
  } else {
    request.content_length = parser_->chunked() ? -1 : 0;
  }
  request.body = std::make_shared<ConnectionBody>(*this);
  request.done = done;
  auto expect = msg[bhttp::field::expect];
  expect_continue_ = EqualFold(std::string_view(expect), "100-continue");
  chunked_ = parser_->chunked();
  chunked_reader_ = ChunkedReader();
  body_received_ = 0;
  body_waited_ = {};
  request.authenticated = [this] { server_.Authenticated(this); };
  if (BodyDone()) StartBackgroundRead();

  const bool keep_alive = parser_->keep_alive();
  Writer w(*this, request.method == "HEAD", !keep_alive || server_.stopping_);
  bool abort = false;
  try {
    server_.handler_(w, request);
  } catch (const AbortHandler&) {
    abort = true;
  } catch (...) {
    if (!head_sent_) WriteInternalError(w);
  }
  if (abort) {
    EndBackgroundRead();
    return false;
  }
  // The connection ends with this answer, without reading on, when more of a declared body is
  // left than is worth draining, and whenever a body is left of a refused request or on a
  // connection that has not shown the token: draining it would let a peer that never showed one
  // hold the connection for as long as it cares to trickle.
  const bool abandon =
      UnreadDeclared() > kMaxDrain || (!BodyDone() && (w.status() >= 400 || !authenticated_));
  if (!head_sent_ && (server_.stopping_ || read_failed_ || abandon)) {
    w.Header().Set("Connection", "close");
  }
  w.Finish();
  EndBackgroundRead();
  request.body.reset();
  if (peer_gone_) return false;
  if (w.failed() || failed_ || read_failed_ || abandon || w.closes() || server_.stopping_ ||
      !authenticated_) {
    // Input left unread (a body, or requests sent on ahead) would make the close a reset that
    // can destroy the answer before the client read it.
    linger_ = !failed_ && (!read_failed_ || FramingBroken()) && !w.failed() &&
              (!BodyDone() || InputWaiting());
    return false;
  }

  // Drain what the handler left of the body, so the next request starts at its beginning.
  if (!BodyDone()) {
    ConnectionBody rest(*this);
    std::vector<char> sink(16 * 1024);
    size_t drained = 0;
    try {
      while (size_t n = rest.Read(sink.data(), sink.size())) {
        drained += n;
        if (drained > kMaxDrain) {
          linger_ = true;
          return false;
        }
      }
    } catch (const std::exception&) {
      linger_ = FramingBroken();
      return false;
    }
    EndBackgroundRead();
    if (peer_gone_) return false;
  }
  return true;
}

void Server::Start(std::string_view address, uint16_t port) {
  tcp::endpoint ep(asio::ip::make_address(std::string(address)), port);
  // Asio opens and accepts sockets without close-on-exec; worker programs started meanwhile
  // would inherit them (and keep the port), so both are made here with the flag set atomically.
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  error_code ec;
  protocol_ = ep.protocol();
  acceptor_.assign(protocol_, fd, ec);
  if (ec) {
    ::close(fd);
    throw std::system_error(ec, "socket");
  }
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  acceptor_.native_non_blocking(true);
  port_ = acceptor_.local_endpoint().port();
  max_open_ = ConnectionCap();
  max_anonymous_ = options_.max_anonymous > 0
                       ? std::min(options_.max_anonymous, max_open_)
                       : std::clamp<size_t>(max_open_ / 2, 1, kMostAnonymous);
  work_.emplace(ioc_.get_executor());
  Accept();
  for (int i = 0; i < std::max(1, options_.io_threads); ++i) {
    io_threads_.emplace_back([this] {
      // A handler that throws must not take the I/O thread with it.
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (const std::exception&) {
        }
      }
    });
  }
}

void Server::Accept() {
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
    if (stopping_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      PauseAccepting(std::nullopt);
      return;
    }
    SteadyClock::duration pause{};
    switch (AcceptPending(pause)) {
      case Accepted::kAll:
        Accept();
        return;
      case Accepted::kNoRoom:
        PauseAccepting(pause);
        return;
      case Accepted::kFull:
        PauseAccepting(std::nullopt);
        return;
    }
  });
}

Server::Accepted Server::AcceptPending(SteadyClock::duration& pause) {
  for (int i = 0; i < 64 && !stopping_; ++i) {
    // The first round comes when the listener is ready; later ones look first, so that no
    // connection is closed for room that nobody waits for.
    if (i > 0) {
      pollfd ready{acceptor_.native_handle(), POLLIN, 0};
      if (::poll(&ready, 1, 0) != 1) return Accepted::kAll;
    }
    {
      // Without room the waiting clients stay in the listen queue until there is some.
      std::lock_guard lock(mu_);
      std::optional<SteadyClock::duration> until;
      if (!MakeRoom(until)) {
        if (!until) return Accepted::kFull;
        pause = *until;
        return Accepted::kNoRoom;
      }
    }
    int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Accepted::kAll;
      return Accepted::kFull;  // EMFILE, ENFILE, ENOBUFS, ENOMEM: no room now
    }
    accept_pause_ = std::chrono::milliseconds(0);
    Adopt(fd);
  }
  return Accepted::kAll;
}

bool Server::MakeRoom(std::optional<SteadyClock::duration>& pause) {
  // Connections closed for room give their descriptors back as soon as their close has run.
  const size_t live = open_.size() - evicted_;
  if (anonymous_.size() < max_anonymous_ && live < max_open_) return true;
  if (anonymous_.empty()) return false;  // all connections showed the token: wait for one to end
  // Every new connection is anonymous; at the cap the oldest anonymous one gives way, so that a
  // peer that holds many connections open without ever showing the token cannot keep the user's
  // own connections out, in whatever stage it is slow. A connection younger than the grace is
  // left its chance to show the token, and the new one waits in the listen queue meanwhile.
  Connection* oldest = anonymous_.front();
  const auto age = SteadyClock::now() - oldest->accepted_;
  const auto grace = SteadyClock::duration(options_.anonymous_grace);
  if (age < grace) {
    pause = grace - age;
    return false;
  }
  anonymous_.pop_front();
  oldest->listed_anonymous_ = false;
  oldest->evicted_ = true;
  ++evicted_;
  oldest->ForceClose();
  return true;
}

void Server::PauseAccepting(std::optional<SteadyClock::duration> pause) {
  SteadyClock::duration wait;
  if (pause) {
    wait = std::max<SteadyClock::duration>(*pause, std::chrono::milliseconds(1));
  } else {
    accept_pause_ = std::clamp(accept_pause_ * 2, std::chrono::milliseconds(kFirstAcceptPause),
                               std::chrono::milliseconds(kLongestAcceptPause));
    wait = accept_pause_;
  }
  auto timer = std::make_shared<asio::steady_timer>(ioc_, wait);
  timer->async_wait([this, timer](error_code) {
    if (!stopping_) Accept();
  });
  // Connections that ended meanwhile give their descriptors back.
  Reap();
}

void Server::Adopt(int fd) {
  Strand strand = asio::make_strand(ioc_);
  tcp::socket socket(strand);
  error_code ec;
  socket.assign(protocol_, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  Reap();
  std::lock_guard lock(mu_);
  if (stopping_) return;
  auto c = std::make_shared<Connection>(*this, strand, std::move(socket));
  open_.push_back(c);
  c->anonymous_at_ = anonymous_.insert(anonymous_.end(), c.get());
  c->listed_anonymous_ = true;
  try {
    c->Begin();
  } catch (const std::system_error&) {
    // No thread to be had: this connection is closed, the others go on.
    anonymous_.erase(c->anonymous_at_);
    open_.pop_back();
  }
}

void Server::Authenticated(Connection* c) {
  if (c->authenticated_) return;
  std::lock_guard lock(mu_);
  c->authenticated_ = true;
  if (c->listed_anonymous_) {
    anonymous_.erase(c->anonymous_at_);
    c->listed_anonymous_ = false;
  }
}

void Server::Reap() {
  std::vector<std::shared_ptr<Connection>> reap;
  {
    std::lock_guard lock(mu_);
    reap.swap(done_);
  }
  // Joined before the last reference goes, so no connection is destroyed on its own thread.
  for (auto& c : reap) c->Join();
}

void Server::Finished(Connection* c) {
  std::lock_guard lock(mu_);
  if (c->listed_anonymous_) {
    anonymous_.erase(c->anonymous_at_);
    c->listed_anonymous_ = false;
  }
  if (c->evicted_) --evicted_;
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->get() == c) {
      done_.push_back(*it);
      open_.erase(it);
      break;
    }
  }
  cv_.notify_all();
  // The thread is about to end; it is joined from an I/O thread, not by the next accept.
  asio::post(ioc_, [this] { Reap(); });
}

void Server::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  stopping_ = true;
  if (work_) {
    std::promise<void> closed;
    asio::post(ioc_, [&] {
      error_code ignored;
      acceptor_.close(ignored);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  std::unique_lock lock(mu_);
  for (auto& c : open_) c->CloseIfIdle();
  cv_.wait_for(lock, options_.grace, [&] { return open_.empty(); });
  for (auto& c : open_) c->ForceClose();
  cv_.wait(lock, [&] { return open_.empty(); });
  std::vector<std::shared_ptr<Connection>> reap;
  reap.swap(done_);
  lock.unlock();
  for (auto& c : reap) c->Join();
  work_.reset();
  ioc_.stop();
  io_threads_.clear();
}

}  // namespace

class Listener::Impl : public Server {
 public:
  using Server::Server;
};

Listener::Listener(Handler handler, ListenerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Listener::~Listener() { Shutdown(); }

void Listener::Start(std::string_view address, uint16_t port) { impl_->Start(address, port); }

uint16_t Listener::port() const { return impl_->port(); }

void Listener::Shutdown() { impl_->Shutdown(); }

}  // namespace httpapi
