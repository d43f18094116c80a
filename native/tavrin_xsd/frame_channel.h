// The worker's frame channel: a 4-byte little-endian length from 1 to 16 MiB followed by that
// many bytes of UTF-8 JSON, in both directions.
#pragma once

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrin_xsd {

// A broken input frame; the worker reports what() and ends without answering.
class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads frames from a descriptor (standard input in the worker).
class FrameInput {
 public:
  explicit FrameInput(int fd) : fd_(fd) {}

  // The next frame's body, or nullopt at the clean end of input (before a header's first byte).
  // A read error counts as the end of input. Throws FrameError("Truncated frame header",
  // "Invalid frame length", "Out of memory reading a frame" or "Truncated frame").
  std::optional<std::string> ReadFrame();

 private:
  // Reads until n bytes are there or the input ends; gives the count read.
  size_t ReadFull(char* buffer, size_t n);

  int fd_;
};

// Writes frames to a stream of its own (the duplicate of the original standard output).
class FrameOutput {
 public:
  explicit FrameOutput(FILE* stream) : stream_(stream) {}

  // Writes the length prefix and the body and flushes. A body of 0 or above 16 MiB is refused
  // without writing. False on a refused body, a short write or a failed flush.
  bool WriteFrame(std::string_view body);

 private:
  FILE* stream_;
};

// Reserves the frame output: duplicates standard output for the frames and points descriptor 1
// at standard error, so that nothing written later to standard output (by the library or
// anything else) can enter the frame stream. nullptr when the duplicate cannot be made.
FILE* OpenFrameOutput();

}  // namespace tavrin_xsd
