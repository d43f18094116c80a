/*
 * Moves length-prefixed frames directly over file descriptors and reports how each attempt ended.
 * ReadFrameBody builds on ReadUpTo, which separates a full read from one that stopped early.
 * FrameFdWriter sends bytes through WriteAll under its mutex, so frames from several threads do
 * not mix.
 */
#include "framechannel/frame_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framechannel/frame_channel.h"

namespace framechannel {
namespace {

// Bytes read before the input ended (== size when all were read).
size_t ReadUpTo(int fd, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    // One read may return less than asked for, so the loop requests the remainder, at most
    // kMaxReadChunk bytes at a time.
    const ssize_t got = ::read(fd, out + done, std::min(size - done, kMaxReadChunk));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

// The system's text of a failed write; empty when everything was written.
std::string WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::strerror(errno);
    if (put == 0) return "short write";
    data += put;
    size -= static_cast<size_t>(put);
  }
  return {};
}

}  // namespace

FrameRead ReadFrameBody(int fd, std::vector<uint8_t>& body, uint32_t* length) {
  uint8_t header[4];
  const size_t got = ReadUpTo(fd, header, sizeof header);
  if (got == 0) return FrameRead::kEnd;
  if (got < sizeof header) return FrameRead::kCutLength;
  // The bytes 05 00 00 00 give 5. Each byte is widened before its shift, since a high byte of 0x80
  // or more would otherwise reach the sign bit of an int.
  const uint32_t n = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
                     static_cast<uint32_t>(header[2]) << 16 |
                     static_cast<uint32_t>(header[3]) << 24;
  if (length != nullptr) *length = n;
  // This check comes before the resize, so a refused length never causes an allocation.
  if (n == 0 || n > kMaxFrameLength) return FrameRead::kBadLength;
  body.resize(n);
  const size_t read = ReadUpTo(fd, body.data(), n);
  if (read == 0) return FrameRead::kEndAfterLength;
  return read < n ? FrameRead::kCutBody : FrameRead::kFrame;
}

std::string FrameFdWriter::Write(const nlohmann::json& value) {
  const std::optional<std::string> frame = EncodeFrameWithinLimit(value);
  if (!frame) return "frame exceeds limit";
  std::lock_guard lock(mutex_);
  // Length and body are two writes, so both must stay under the same lock or another thread's
  // frame could land between them.
  if (std::string e = WriteAll(fd_, frame->data(), 4); !e.empty()) return e;
  return WriteAll(fd_, frame->data() + 4, frame->size() - 4);
}

std::string FrameFdWriter::WriteText(std::string_view text) {
  if (text.size() > kMaxFrameLength) {
    return "frame of " + std::to_string(text.size()) + " bytes is too large";
  }
  std::string frame;
  frame.reserve(4 + text.size());
  const auto n = static_cast<uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) frame += static_cast<char>(n >> (8 * i));
  frame += text;
  std::lock_guard lock(mutex_);
  return WriteAll(fd_, frame.data(), frame.size());
}

int ReserveFrameOutputFd() {
  // Text buffered before the switch would otherwise come out on standard error later.
  std::fflush(stdout);
  const int fd = ::dup(STDOUT_FILENO);
  if (fd < 0) throw FrameError("Unable to reserve the frame output");
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  return fd;
}

}  // namespace framechannel
