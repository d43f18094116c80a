// The worker frame channel: the native workers' side of the length-prefixed JSON frames that they
// exchange with the main program on standard input and output.
//
// A frame is a 4-byte little-endian length N (1 <= N <= 16,777,216) followed by N bytes of UTF-8
// JSON holding one JSON value. The channel reads and writes any JSON value; whether a frame must
// be an object is the request loop's business.
//
// A worker calls OpenFrameOutput first, before anything can print, and then loops on ReadFrame
// on its main thread. Any thread may call WriteFrame at any time: one process-wide lock keeps
// every frame whole, and frames leave in the order in which their writers obtained it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace framechannel {

// The largest frame body that can be read.
inline constexpr uint32_t kMaxFrameLength = 16 * 1024 * 1024;
// No single read of the input asks for more than this.
inline constexpr size_t kMaxReadChunk = size_t{1} << 30;

// A frame that cannot be read ("Invalid frame length", "Truncated frame"), or an output that
// cannot be reserved ("Unable to reserve the frame output", "Unable to open the frame output").
// JSON that does not parse throws nlohmann::json::parse_error instead.
class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The frame text of `value`: the 4-byte length, then the value as compact JSON with object keys
// in ascending byte order, non-ASCII characters unescaped, every byte sequence that is not valid
// UTF-8 replaced by U+FFFD (the offending byte is then read again as the start of a new
// character) and non-finite numbers as null. The length is not checked against the limit.
std::string EncodeFrame(const nlohmann::json& value);

// EncodeFrame(value) when its text is within kMaxFrameLength. Above it, a reply (an object with
// a text "id" and no "event") becomes the error reply "Reply of N bytes exceeds the frame limit
// of 16777216 bytes" for the same id, so that its request is answered all the same; any other
// frame gives std::nullopt: it cannot be written.
std::optional<std::string> EncodeFrameWithinLimit(const nlohmann::json& value);

// Reads frames from a descriptor, reusing one buffer. Used by one thread.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}

  // Reads exactly `size` bytes; false when the input ends or a read fails first.
  bool ReadExactly(void* buffer, size_t size);

  // The next frame's value into `value`; false at the end of input, also when the input ends
  // inside the 4-byte header. Throws FrameError("Invalid frame length") for N = 0 or
  // N > kMaxFrameLength, FrameError("Truncated frame") when the body ends early, and the JSON
  // library's parse_error for a body that is not exactly one JSON value (no comments; only white
  // space may follow it). After a throw the stream is not resynchronised.
  bool ReadFrame(nlohmann::json& value);

 private:
  // The largest read buffer kept between frames.
  static constexpr size_t kKeptBuffer = 64 * 1024;
  int fd_;
  std::vector<uint8_t> buffer_;
};

// Writes whole frames to a stream under a lock; any thread may call Write.
class FrameWriter {
 public:
  explicit FrameWriter(FILE* stream) : stream_(stream) {}

  // Writes EncodeFrameWithinLimit(value) and flushes, holding the lock for the whole frame; a
  // frame that cannot be written is left out with a line on standard error. Results of writing
  // and flushing are ignored.
  void Write(const nlohmann::json& value);

 private:
  std::mutex mutex_;
  FILE* stream_;
};

// --- The process's channel (standard input and the reserved standard output) ---

// Reserves standard output for frames: flushes it, opens the frame output on a duplicate of
// descriptor 1 and then points descriptor 1 at standard error, so that whatever the worker or a
// library prints afterwards arrives on standard error and never in the frame stream. Throws
// FrameError("Unable to reserve the frame output") when the descriptor cannot be duplicated and
// FrameError("Unable to open the frame output") when no stream can be opened on it. Call once,
// on the main thread, before any other thread exists.
void OpenFrameOutput();

// ReadFrame of a reader on standard input (main thread only).
bool ReadFrame(nlohmann::json& value);
// Reads exactly `size` bytes from standard input (main thread only).
bool ReadStdin(void* buffer, size_t size);

// Writes one frame to the reserved output as FrameWriter::Write does; before OpenFrameOutput to
// the standard-output stream in the same form. Any thread.
void WriteFrame(const nlohmann::json& value);

}  // namespace framechannel
