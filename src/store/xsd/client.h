// Internals of the verdict service: the client of the validator worker. It starts the worker on
// demand, checks its hello, sends one validation at a time over length-prefixed JSON frames,
// kills a worker that hangs, keeps the tail of its standard error for error texts, starts a new
// worker after any failure and stops it on Close.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apperr/error.h"
#include "base/latch.h"
#include "base/queue.h"
#include "platform/process.h"
#include "pyjson/value.h"
#include "scl/schema.h"
#include "store/xsd/cache.h"

namespace store::xsd::detail {

using Duration = std::chrono::milliseconds;

// The libxml2 version the worker must report, both at run time and as built: the version whose
// headers this program was built with.
std::string_view RequiredLibxml2();

inline constexpr size_t kMaxFrame = 16 * 1024 * 1024;

// A frame that cannot be written or read; what() is the reason.
class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The 4 little-endian length bytes and the body. Throws FrameError for an empty or oversized
// body.
std::string EncodeFrame(std::string_view body);
// The next frame's body from fd; nullopt at a clean end before the first header byte. Throws
// FrameError ("truncated frame header", "invalid frame length %d", "truncated frame: %v").
std::optional<std::string> ReadFrame(int fd);

// The last bytes a worker wrote to standard error. Thread-safe.
class Tail {
 public:
  explicit Tail(size_t limit = 2048) : limit_(limit) {}
  void Write(std::string_view bytes);
  // The text after the last line feed, once trailing line ends are dropped.
  std::string LastLine() const;
  std::string Data() const;

 private:
  mutable std::mutex mu_;
  size_t limit_;
  std::string data_;
};

struct Response {
  std::string id;
  bool ok = false;
  std::optional<pyjson::Value> result;  // absent when the reply has none
  std::string error;
};
// A reply frame's body; throws std::runtime_error when it is not JSON of the reply form.
Response DecodeResponse(std::string_view body);

// Checks a hello result against the required libxml2 version and, when not empty, the expected
// build. Throws the kind-3 refusals.
void CheckHello(const std::optional<pyjson::Value>& result, std::string_view expected_build);

struct Outcome {
  bool doctype = false;
  std::string status;
  std::vector<scl::SchemaError> errors;
};
// Reads a validate result; throws the kind-3 "answered unexpectedly" error.
Outcome DecodeOutcome(const std::optional<pyjson::Value>& result);

// The kind-3 error of a validation that ran out of time.
apperr::Error ErrTimeout(Duration timeout);

// A request that got no reply in time. Never shown to a user: callers replace it.
class RequestTimeout : public std::runtime_error {
 public:
  RequestTimeout() : std::runtime_error("request timed out") {}
};

// One running worker with its reader task. Shared by the client and the validation that uses it.
class Process {
 public:
  // Starts the worker at path and its reader task; throws std::system_error.
  static std::shared_ptr<Process> Start(const std::string& path);
  // Kills the worker when still running and joins the tasks.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Sends one request and waits up to timeout for its reply: the result, if any. Throws the
  // Ended error, kind 3 "SCL schema validation failed in the tavrin_xsd helper: " and the
  // worker's error for a refusal, or RequestTimeout. Thread-safe.
  std::optional<pyjson::Value> Request(Duration timeout, const std::string& op,
                                       const std::string& schema_path = {},
                                       const std::string& source_path = {});
  // Asks the worker to stop, closes its input, waits up to grace for it to end, kills it
  // otherwise, and returns once it has been reaped.
  void Stop(Duration grace);
  void Kill() { child_->Kill(); }
  bool Done() const { return done_.IsSet(); }
  void WaitDone() const { done_.Wait(); }
  // The kind-3 error that says why the worker ended.
  apperr::Error Ended() const;

 private:
  explicit Process(std::unique_ptr<platform::PipedChild> child);
  void Read();
  void Forget(const std::string& id);

  using ReplyQueue = base::Queue<Response>;

  std::unique_ptr<platform::PipedChild> child_;
  std::mutex write_mu_;
  std::atomic<uint64_t> next_id_{0};
  mutable std::mutex mu_;
  std::optional<std::map<std::string, std::shared_ptr<ReplyQueue>>> pending_;  // none once ended
  std::string failure_;
  base::Latch done_;  // set by the reader once the worker has been reaped
  Tail stderr_;
  std::jthread copier_;  // standard error into stderr_
  std::jthread reader_;
};

struct ClientConfig {
  std::string path;            // the worker program
  std::string expected_build;  // empty: not checked
  Duration timeout{120'000};   // of one validate request
  WorkFiles* work = nullptr;   // not owned; outlives the client
  Duration hello_timeout{15'000};
  Duration stop_grace{3'000};
};

// Thread-safe; validations reach the worker one at a time.
class Client {
 public:
  explicit Client(ClientConfig config) : config_(std::move(config)) {}
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Validates the bytes against the schema file; throws apperr::Error (kind 3) on any failure.
  Outcome Validate(std::string_view source, const std::string& schema_path);
  // Stops the worker; every later validation fails with the closing text. Idempotent.
  void Close();
  // How many worker processes have been started.
  int64_t StartCount() const;

 private:
  std::shared_ptr<Process> Running();

  const ClientConfig config_;
  std::mutex turn_;
  mutable std::mutex mu_;  // held across a start and its hello
  std::shared_ptr<Process> proc_;
  bool closed_ = false;
  int64_t starts_ = 0;
};

}  // namespace store::xsd::detail
