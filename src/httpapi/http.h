// The engine's view of one HTTP exchange: the request as the pipeline sees it and the writer
// through which a handler answers. The socket server fills these from the wire; in-process
// readers (the push channel) and tests build them directly and answer into a Recorder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpapi {

// The body a route takes when its area declares none: enough for any JSON edit of the front end.
inline constexpr int64_t kDefaultRouteBodyBytes = int64_t{4} << 20;
// The body any route open without the token takes at most (the session handshake, the front
// end's files): a launch token and little else.
inline constexpr int64_t kOpenRouteBodyBytes = int64_t{4} << 10;

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Appends one more value for the name.
  void Add(std::string_view name, std::string_view value);
  // Replaces every value of the name with one value.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of the name, or nullptr.
  const std::string* Get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name) != nullptr; }
  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

// The request body as a byte source. Read gives up to n bytes, 0 at the end; it throws on a
// transport failure (a connection that broke or timed out).
class Body {
 public:
  virtual ~Body() = default;
  virtual size_t Read(char* dst, size_t n) = 0;
};

// A body held in memory, for in-process requests and tests.
class StringBody : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  size_t Read(char* dst, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// One request. Fields are filled once by whoever makes the request; the pipeline changes only
// `path`/`raw_path` (path normalisation) and `path_values` (routing).
struct Request {
  std::string method;
  // The request target exactly as sent in the request line.
  std::string target;
  // The decoded path, and its still-encoded form (empty once normalisation dropped it).
  std::string path;
  std::string raw_path;
  // The text after "?", still percent-encoded; has_query tells "?" with nothing after it from
  // no "?" at all.
  std::string raw_query;
  bool has_query = false;
  // The Host the client addressed (the Host header, or the host of an absolute target).
  std::string host;
  // The peer as "ip:port"; empty when it is unknown.
  std::string remote_addr;
  // Set only by in-process callers: a request made inside the engine has no peer.
  bool in_process = false;
  Headers headers;
  // -1 when the length is not declared.
  int64_t content_length = -1;
  std::shared_ptr<Body> body;
  // The most body bytes the request may carry, set by the pipeline from its route (-1: none
  // set, for requests built outside it). The pipeline's body gives no byte past it, and
  // ReadBody and ReadJSON read no more.
  int64_t body_limit = -1;
  // The text of the 413 for a body past body_limit, set by the pipeline from its route.
  std::string too_large;
  // Fires when the peer goes away or the server ends the request.
  std::stop_token done;
  // Set by the socket server: the pipeline calls it once the request has shown the launch token
  // (or a session made with it). From then on the connection is the user's own and is no longer
  // held to the limits on connections that have not shown one. Empty for in-process requests.
  std::function<void()> authenticated;
  // Values of the route's named path parameters.
  std::map<std::string, std::string, std::less<>> path_values;

  // The value of a path parameter, or the empty text.
  std::string PathValue(std::string_view name) const;
};

// How a handler answers. Header() may be changed until the status is written; WriteHeader
// takes effect once (later calls are ignored); Write sends the status 200 first when none was
// written. Write and Flush give false when the bytes could not be sent (the peer is gone);
// handlers need not check, a failed connection just ends the exchange.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual bool Write(std::string_view bytes) = 0;
  // Pushes everything written so far to the peer. Writers that cannot flush return false.
  virtual bool Flush() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// One route as an area declares it.
struct Route {
  std::string method;
  std::string pattern;
  Handler handler;
  // Marks routes the front end polls for status; nothing depends on it here.
  bool polled = false;
  // The largest body the route takes, inclusive: a longer declared length is answered 413
  // before anything is read, and a body without one is cut there as it arrives (413). Set it
  // near what the largest honest body of the route needs.
  int64_t max_body = kDefaultRouteBodyBytes;
  // The text of that 413 when the route has one of its own ("The CSV file is larger than 2 MB");
  // empty: a text that names the limit (TooLargeText).
  std::string too_large = {};
  // The most the route's own work builds beyond its body, in bytes, where that is much more than
  // the body: a route that unpacks an archive, or builds a large answer from a request without
  // one (a page of stored points). The intake takes each of its requests as a body of this size,
  // so that many of them at once wait for their turn as large bodies do (see Intake).
  int64_t work_bytes = 0;
};

// Thrown by a handler to drop the connection without any further answer; the pipeline lets it
// pass and the server closes the connection.
class AbortHandler : public std::exception {
 public:
  const char* what() const noexcept override { return "net/http: abort Handler"; }
};

// An in-memory answer: what a handler wrote, for in-process reads and tests.
class Recorder : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view bytes) override;
  bool Flush() override {
    flushes_++;
    return true;
  }

  // 200 when nothing set a status.
  int status() const { return status_ == 0 ? 200 : status_; }
  bool wrote_header() const { return status_ != 0; }
  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

// A request made inside the process for the given target ("/path?query"): in_process set, Host
// 127.0.0.1, no peer address, an empty body unless one is given. Throws std::invalid_argument
// for a target whose path escapes do not decode.
Request NewRequest(std::string_view method, std::string_view target, std::string body = {});

// Splits an origin-form target into its path and query and decodes the path's %XX escapes.
// Returns false when an escape is malformed (the server answers 400 then).
bool SplitTarget(std::string_view target, Request& request);

}  // namespace httpapi
