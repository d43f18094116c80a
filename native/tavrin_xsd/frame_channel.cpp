#include "tavrin_xsd/frame_channel.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "tavrin_xsd/reply.h"

namespace tavrin_xsd {

size_t FrameInput::ReadFull(char* buffer, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd_, buffer + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // end of input; an error counts as one
    got += static_cast<size_t>(r);
  }
  return got;
}

std::optional<std::string> FrameInput::ReadFrame() {
  unsigned char header[4];
  size_t got = ReadFull(reinterpret_cast<char*>(header), sizeof header);
  if (got == 0) return std::nullopt;
  if (got < sizeof header) throw FrameError("Truncated frame header");
  const uint32_t length = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
                          static_cast<uint32_t>(header[2]) << 16 |
                          static_cast<uint32_t>(header[3]) << 24;
  if (length == 0 || length > kMaxFrameLength) throw FrameError("Invalid frame length");
  std::string body;
  try {
    body.resize(length);
  } catch (const std::bad_alloc&) {
    throw FrameError("Out of memory reading a frame");
  }
  if (ReadFull(body.data(), length) < length) throw FrameError("Truncated frame");
  return body;
}

bool FrameOutput::WriteFrame(std::string_view body) {
  if (body.empty() || body.size() > kMaxFrameLength) return false;
  const uint32_t n = static_cast<uint32_t>(body.size());
  const unsigned char header[4] = {
      static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
      static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  if (std::fwrite(header, 1, sizeof header, stream_) != sizeof header) return false;
  if (std::fwrite(body.data(), 1, body.size(), stream_) != body.size()) return false;
  return std::fflush(stream_) == 0;
}

FILE* OpenFrameOutput() {
  std::fflush(stdout);
  int fd = ::dup(STDOUT_FILENO);
  if (fd < 0) return nullptr;
  FILE* stream = ::fdopen(fd, "wb");
  if (stream == nullptr) {
    ::close(fd);
    return nullptr;
  }
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  return stream;
}

}  // namespace tavrin_xsd
