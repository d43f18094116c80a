// Test helper: a clock that moves only when told to, from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "goose/publisher.h"

namespace goose::test {

class FakeClock final : public Clock {
 public:
  static constexpr uint64_t kWallStartNs = 1'700'000'000'000'000'000;  // 2023-11-14T22:13:20Z
  static constexpr uint64_t kMonotonicStartNs = 5'000'000'000;

  uint64_t WallNs() const override { return kWallStartNs + elapsed_ns_.load(); }
  uint64_t MonotonicNs() const override { return kMonotonicStartNs + elapsed_ns_.load(); }
  void AdvanceMs(uint64_t ms) { elapsed_ns_.fetch_add(ms * 1'000'000); }

 private:
  std::atomic<uint64_t> elapsed_ns_{0};
};

}  // namespace goose::test
