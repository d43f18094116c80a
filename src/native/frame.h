// The frames and requests of the worker protocol, engine side: a 4-byte little-endian length
// (1 to 16,777,216) and a UTF-8 JSON body, requests with an envelope, replies read by their
// truthiness, the time-out error, and the text rules of worker diagnostics. Pure functions,
// safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "native/budget.h"
#include "pyjson/value.h"

namespace native {

inline constexpr uint32_t kMaxFrameBytes = 16'777'216;
// What decoding a frame of length bytes may build: the budget of its own length, and never more
// than 16 bytes for each byte of the frame limit (256 MiB), so that a worker's reply costs the
// engine at most that, whatever its shape.
inline constexpr uint64_t kFrameBytesBuiltPerLimitByte = 16;
pyjson::Budget FrameBudget(size_t length);
// The text of a stream that ended (between frames or inside one).
inline constexpr std::string_view kPipeClosed = "Native worker pipe closed";

// A frame that cannot be read or written; what() is the message.
class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The failure of a request that got no complete write or no reply in time. Its text is
// "Native <op> request timed out"; it is an apperr::Error of kind 3, so code looking for an
// apperr::Error finds it, and Op() tells which operation it was.
class TimeoutError : public apperr::Error {
 public:
  explicit TimeoutError(std::string op);
  const std::string& Op() const { return op_; }
  bool Timeout() const { return true; }

 private:
  std::string op_;
};

// True when e, or an exception nested in it (std::nested_exception or apperr::Error::cause,
// at any depth), is a time-out.
bool IsTimeout(const std::exception& e);
bool IsTimeout(const std::exception_ptr& e);

// A source of bytes for ReadFrame.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes (n > 0): the count, 0 at the end of the stream. Throws
  // std::system_error on a read error.
  virtual size_t Read(char* out, size_t n) = 0;
};

// Reads one frame. Throws FrameError "Invalid native frame length %d" for a length of 0 or
// above the limit, std::runtime_error kPipeClosed when the stream ends before the frame is
// complete, pyjson::Error for a body that does not parse (pyjson::BudgetError for one that would
// build more than FrameBudget allows), and the reader's errors.
pyjson::Value ReadFrame(Reader& reader);
// ReadFrame within a device budget (null: none): a frame longer than kFreeFrameOctets first
// takes its length from the budget into `lease` (replacing what it held), before a byte of its
// body is read. A frame the budget refuses is read past without being kept, and
// DeviceBudgetError is thrown with the stream at the next frame.
pyjson::Value ReadFrame(Reader& reader, DeviceBudget* budget, Lease& lease);

// The whole frame (length and compact body) of one value. Throws FrameError for a non-finite
// float anywhere in it ("Out of range float values are not JSON compliant: nan"/"inf"/"-inf",
// the first one depth first) and for a body above the limit ("Native request exceeds frame
// limit"); pyjson::Error for a value the writer cannot write.
std::string EncodeFrame(const pyjson::Value& value);

// A request id: a random version-4 UUID as 32 lower-case hexadecimal digits.
std::string NewRequestID();

// The request object: version 1, id, op, then the payload's keys in their order (through Set,
// so a payload key "version", "id" or "op" replaces that envelope value in its place).
pyjson::ObjectPtr NewRequest(const std::string& id, std::string_view op,
                             const pyjson::Object* payload);

// The outcome of a reply: its result when `ok` is truthy (nullopt for an absent or null
// result); otherwise throws a kind-3 apperr::Error with ErrorText of the reply.
std::optional<pyjson::Value> ReplyResult(const pyjson::Object& reply);
// The error text of a failed reply: "Native request failed" without an `error` key, else the
// `error` value as text ("None", "True", digits, shortest float, the text itself, or the
// spaced JSON of a list or object).
std::string ErrorText(const pyjson::Object& reply);

// Bytes as UTF-8, each run of invalid bytes replaced by one U+FFFD.
std::string DecodeReplacing(std::string_view bytes);
// The text without white space at both ends (the Unicode white space of pycompat::IsSpace and
// U+001C to U+001F).
std::string_view TrimSpace(std::string_view text);

}  // namespace native
