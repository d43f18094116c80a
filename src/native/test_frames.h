// Test helper: one frame of the worker protocol read from a body held elsewhere (its length
// first), without copying the body, so that a fake worker in the test's process gives its reply
// to ReadFrame exactly as a worker's output would.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "native/frame.h"

namespace native::testing {

class FrameText final : public Reader {
 public:
  // body must outlive the reader.
  explicit FrameText(const std::string& body) : body_(body) {
    const auto n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) head_ += static_cast<char>(n >> (8 * i));
  }
  size_t Read(char* out, size_t n) override {
    const std::string& from = at_ < 4 ? head_ : body_;
    const size_t offset = at_ < 4 ? at_ : at_ - 4;
    const size_t take = std::min(n, from.size() - offset);
    from.copy(out, take, offset);
    at_ += take;
    return take;
  }

 private:
  const std::string& body_;
  std::string head_;
  size_t at_ = 0;
};

}  // namespace native::testing
