#include "framechannel/frame_channel.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "framechannel/request_envelope.h"

namespace framechannel {
namespace {

using nlohmann::json;

// Writes one frame to `stream` and flushes; the caller holds the lock of that stream.
void WriteTo(FILE* stream, const json& value) {
  const std::optional<std::string> frame = EncodeFrameWithinLimit(value);
  if (!frame) {
    std::fprintf(stderr, "A frame above the frame limit of %u bytes was left out\n",
                 kMaxFrameLength);
    return;
  }
  std::fwrite(frame->data(), 1, frame->size(), stream);
  std::fflush(stream);
}

// The process's channel. The lock is a plain global, so it exists before any code runs.
std::mutex g_output_mutex;
FILE* g_output = nullptr;  // guarded by g_output_mutex

FrameReader& StdinReader() {
  static FrameReader reader(STDIN_FILENO);
  return reader;
}

}  // namespace

std::string EncodeFrame(const json& value) {
  const std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  const auto n = static_cast<uint32_t>(text.size());
  std::string frame;
  frame.reserve(4 + text.size());
  for (int k = 0; k < 4; ++k) frame.push_back(static_cast<char>((n >> (8 * k)) & 0xFF));
  frame += text;
  return frame;
}

std::optional<std::string> EncodeFrameWithinLimit(const json& value) {
  std::string frame = EncodeFrame(value);
  const size_t length = frame.size() - 4;
  if (length <= kMaxFrameLength) return frame;
  frame.clear();
  frame.shrink_to_fit();
  const bool reply = value.is_object() && !value.contains("event") && value.contains("id") &&
                     value.at("id").is_string();
  if (!reply) return std::nullopt;
  return EncodeFrame(ErrorReply(value.at("id").get<std::string>(),
                                "Reply of " + std::to_string(length) +
                                    " bytes exceeds the frame limit of " +
                                    std::to_string(kMaxFrameLength) + " bytes"));
}

bool FrameReader::ReadExactly(void* buffer, size_t size) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t got = ::read(fd_, out, std::min(size, kMaxReadChunk));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool FrameReader::ReadFrame(json& value) {
  uint8_t header[4];
  if (!ReadExactly(header, sizeof header)) return false;
  const uint32_t n = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
                     static_cast<uint32_t>(header[2]) << 16 |
                     static_cast<uint32_t>(header[3]) << 24;
  if (n == 0 || n > kMaxFrameLength) throw FrameError("Invalid frame length");
  if (buffer_.size() < n) buffer_.resize(n);
  if (!ReadExactly(buffer_.data(), n)) throw FrameError("Truncated frame");
  value = json::parse(buffer_.data(), buffer_.data() + n, nullptr, /*allow_exceptions=*/true,
                      /*ignore_comments=*/false);
  // A rare large frame (a start request) does not keep its buffer for the worker's life.
  if (buffer_.size() > kKeptBuffer) std::vector<uint8_t>().swap(buffer_);
  return true;
}

void FrameWriter::Write(const json& value) {
  std::lock_guard lock(mutex_);
  WriteTo(stream_, value);
}

void OpenFrameOutput() {
  // Binary mode has no meaning on POSIX descriptors; nothing to switch.
  std::fflush(stdout);
  const int fd = ::dup(STDOUT_FILENO);
  if (fd < 0) throw FrameError("Unable to reserve the frame output");
  FILE* stream = ::fdopen(fd, "wb");
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  if (stream == nullptr) {
    ::close(fd);
    throw FrameError("Unable to open the frame output");
  }
  std::lock_guard lock(g_output_mutex);
  g_output = stream;
}

bool ReadFrame(json& value) { return StdinReader().ReadFrame(value); }

bool ReadStdin(void* buffer, size_t size) { return StdinReader().ReadExactly(buffer, size); }

void WriteFrame(const json& value) {
  std::lock_guard lock(g_output_mutex);
  WriteTo(g_output != nullptr ? g_output : stdout, value);
}

}  // namespace framechannel
