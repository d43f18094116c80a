// The reader of a chunked request body: sizes of at most 16 hexadecimal digits (extensions after
// ";" ignored), each chunk's data followed by CRLF, a last chunk of size 0 and trailer lines up
// to an empty line. Anything else is a framing fault that ends the body. It works on bytes as
// they arrive, in pieces of any size, and keeps nothing but its position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace httpapi {

class ChunkedReader {
 public:
  // The longest size line and the most trailer bytes accepted.
  static constexpr size_t kMaxLine = 4096;
  static constexpr size_t kMaxTrailer = 64 * 1024;

  // Takes what it can of `in`: framing and at most `room` data bytes, which go to `out`.
  // Returns how many bytes of `in` were used; `produced` tells how many went to `out`. Stops
  // early at the end of the body (the rest of `in` belongs to the next request) and at a fault.
  size_t Read(std::string_view in, char* out, size_t room, size_t& produced);

  bool done() const { return state_ == State::kDone; }
  bool failed() const { return state_ == State::kFailed; }

 private:
  enum class State { kSize, kData, kDataCR, kDataLF, kTrailer, kDone, kFailed };

  // Parses a complete size line (without its line feed).
  bool SizeLine(std::string_view line);

  State state_ = State::kSize;
  std::string line_;
  uint64_t left_ = 0;
  size_t trailer_bytes_ = 0;
};

}  // namespace httpapi
