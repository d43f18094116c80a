// The socket side of the HTTP server: Boost.Beast parses requests, and a writer of our own
// frames the answers, so that streaming, flushing and HEAD behave exactly as the handlers
// expect. Nothing outside this file sees Beast or Asio.
#include <fmt/format.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstring>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "httpapi/listener.h"
#include "httpapi/respond.h"

namespace httpapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Above this many buffered body bytes an answer without a declared length goes out chunked.
constexpr size_t kBufferBeforeChunking = 4096;
// A body the handler left unread is drained up to this size to keep the connection.
constexpr size_t kMaxDrain = 256 * 1024;
constexpr size_t kMaxHeaderBytes = 1 << 20;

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
  void Finished(Connection* c);

  Handler handler_;
  ListenerOptions options_;
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  tcp::acceptor acceptor_;
  std::vector<std::jthread> io_threads_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  bool shut_down_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<Connection>> open_;
  std::vector<std::shared_ptr<Connection>> done_;
};

// One TCP connection; its requests run one after another on its own thread. All socket
// operations run on the connection's strand; the thread waits for each one.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, tcp::socket socket)
      : server_(server), strand_(asio::make_strand(server.ioc_)), stream_(std::move(socket)) {}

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

  // Sends the bytes; false when the connection failed.
  bool Send(std::string_view bytes) {
    if (failed_) return false;
    error_code ec = Await([&](auto done) {
      asio::async_write(stream_.socket(), asio::buffer(bytes.data(), bytes.size()),
                        std::move(done));
    });
    if (ec) failed_ = true;
    return !ec;
  }

  // Reads up to n body bytes into dst; 0 at the end of the body. Throws on a broken connection.
  size_t ReadBody(char* dst, size_t n) {
    if (n == 0 || parser_->is_done()) return 0;
    if (expect_continue_ && !head_sent_) {
      expect_continue_ = false;
      Send("HTTP/1.1 100 Continue\r\n\r\n");
    }
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = dst;
      body.size = n;
      body.more = true;
      error_code ec = Await(
          [&](auto done) { bhttp::async_read_some(stream_, buffer_, *parser_, std::move(done)); });
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        throw std::system_error(ec, "reading the request body");
      }
      size_t got = n - body.size;
      if (parser_->is_done()) StartBackgroundRead();
      if (got > 0) return got;
    }
    return 0;
  }

  bool head_sent_ = false;

 private:
  template <typename Init>
  error_code Await(Init init) {
    std::promise<error_code> p;
    auto f = p.get_future();
    asio::post(strand_, [&] { init([&p](error_code ec, size_t = 0) { p.set_value(ec); }); });
    return f.get();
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
  void AnswerBadRequest(int status, std::string_view text);

  Server& server_;
  asio::strand<asio::io_context::executor_type> strand_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::mutex stop_mu_;
  std::stop_source stop_;  // the current request's; guarded by stop_mu_
  bool forced_ = false;
  bool idle_ = false;  // on the strand only
  bool failed_ = false;
  bool expect_continue_ = false;
  std::optional<std::promise<void>> background_;
  std::future<void> background_done_;
  char background_byte_ = 0;
  bool background_got_ = false;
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
    if (pending_.size() >= kBufferBeforeChunking) return Flush();
    return true;
  }

  bool Flush() override {
    WriteHeader(200);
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
    if (!c_.head_sent_) {
      SendHead(true);
      if (!pending_.empty()) SendBody(pending_);
    } else if (!pending_.empty()) {
      SendBody(pending_);
    }
    pending_.clear();
    if (chunked_ && !failed_) failed_ = !c_.Send("0\r\n\r\n");
  }

  bool failed() const { return failed_; }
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
};

void Connection::AnswerBadRequest(int status, std::string_view text) {
  Send(fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{} {}",
      status, text, status, text));
}

void Connection::Run() {
  while (ServeOne()) {
  }
  asio::post(strand_, [self = shared_from_this()] { self->CloseNow(); });
  // Wait for the close to have run, so no operation is left on the strand.
  std::promise<void> p;
  auto f = p.get_future();
  asio::post(strand_, [&p] { p.set_value(); });
  f.wait();
  server_.Finished(this);
}

// Serves one request; false when the connection is to be closed.
bool Connection::ServeOne() {
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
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
        AnswerBadRequest(431, "Request Header Fields Too Large");
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        AnswerBadRequest(400, "Bad Request");
      }
      return false;
    }
  }

  auto& msg = parser_->get();
  Request request;
  request.method = std::string(msg.method_string());
  request.target = std::string(msg.target());
  if (!SplitTarget(request.target, request)) {
    AnswerBadRequest(400, "Bad Request");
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
  if (parser_->is_done()) StartBackgroundRead();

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
  if (!head_sent_ && server_.stopping_) w.Header().Set("Connection", "close");
  w.Finish();
  EndBackgroundRead();
  request.body.reset();
  if (w.failed() || failed_ || w.closes() || server_.stopping_) return false;

  // Drain what the handler left of the body, so the next request starts at its beginning.
  if (!parser_->is_done()) {
    ConnectionBody rest(*this);
    std::vector<char> sink(16 * 1024);
    size_t drained = 0;
    try {
      while (size_t n = rest.Read(sink.data(), sink.size())) {
        drained += n;
        if (drained > kMaxDrain) return false;
      }
    } catch (const std::exception&) {
      return false;
    }
    EndBackgroundRead();
  }
  return true;
}

void Server::Start(std::string_view address, uint16_t port) {
  tcp::endpoint ep(asio::ip::make_address(std::string(address)), port);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  port_ = acceptor_.local_endpoint().port();
  work_.emplace(ioc_.get_executor());
  Accept();
  for (int i = 0; i < std::max(1, options_.io_threads); ++i) {
    io_threads_.emplace_back([this] { ioc_.run(); });
  }
}

void Server::Accept() {
  acceptor_.async_accept(asio::make_strand(ioc_), [this](error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || stopping_) return;
      // A transient failure (too many open files): try again shortly.
      auto timer = std::make_shared<asio::steady_timer>(ioc_, std::chrono::milliseconds(50));
      timer->async_wait([this, timer](error_code) {
        if (!stopping_) Accept();
      });
      return;
    }
    std::vector<std::shared_ptr<Connection>> reap;
    {
      std::lock_guard lock(mu_);
      reap.swap(done_);
      if (!stopping_) {
        auto c = std::make_shared<Connection>(*this, std::move(socket));
        open_.push_back(c);
        c->Begin();
      }
    }
    for (auto& c : reap) c->Join();
    if (!stopping_) Accept();
  });
}

void Server::Finished(Connection* c) {
  std::lock_guard lock(mu_);
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->get() == c) {
      done_.push_back(*it);
      open_.erase(it);
      break;
    }
  }
  cv_.notify_all();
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
