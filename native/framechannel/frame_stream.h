// Frame reading that tells every way an input can end, and frame writing that reports failure,
// for workers whose exit status depends on them.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace framechannel {

enum class FrameRead {
  kFrame,           // a whole frame body was read
  kEnd,             // the input ended before the first byte of a frame
  kEndAfterLength,  // the input ended right after a frame's 4-byte length
  kCutLength,       // the input ended inside the 4-byte length
  kCutBody,         // the input ended inside the body
  kBadLength,       // the length is 0 or above kMaxFrameLength (nothing more was read)
};

// Reads one frame body from `fd` into `body` (resized to the frame's length). A read error
// counts as the end of the input at that point. `length`, when given, receives the frame's
// announced length once its 4 bytes were read (also for kBadLength).
FrameRead ReadFrameBody(int fd, std::vector<uint8_t>& body, uint32_t* length = nullptr);

// Writes whole frames to a descriptor under one lock; any thread may call Write.
class FrameFdWriter {
 public:
  explicit FrameFdWriter(int fd) : fd_(fd) {}

  // Writes EncodeFrameWithinLimit(value): a reply above kMaxFrameLength goes out as its error
  // reply. Returns the failure's text, empty on success: "frame exceeds limit" for any other
  // frame above kMaxFrameLength (nothing is written), else the system's text of the failed
  // write (a closed reader included; the caller ignores SIGPIPE). A failed length write skips
  // the body.
  std::string Write(const nlohmann::json& value);
  // Writes `text` (already encoded JSON, such as an ordered_json dump that keeps its key order)
  // as one frame with one write. Returns "frame of N bytes is too large" for a text above
  // kMaxFrameLength (nothing is written), else the system's text of a failed write.
  std::string WriteText(std::string_view text);

 private:
  std::mutex mutex_;
  int fd_;
};

// Reserves standard output for frames as OpenFrameOutput does and returns the descriptor that
// frames go to; descriptor 1 then points at standard error. Throws FrameError.
int ReserveFrameOutputFd();

}  // namespace framechannel
