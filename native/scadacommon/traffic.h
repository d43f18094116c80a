// Traffic lines ("gw_traffic" events) and the limit that keeps them to 200 per whole second of
// the monotonic clock. Each worker process has one limiter that all its threads share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "framechannel/request_envelope.h"

namespace scadacommon {

inline constexpr int32_t kTrafficPerSecond = 200;

class TrafficLimiter {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // `now` reads the clock; the steady clock unless a test passes its own.
  explicit TrafficLimiter(Now now = {});

  // Counts one traffic line. nullopt: the line is dropped (the second's 200 are written).
  // Otherwise the number of lines dropped just before this one (0 when none). Thread-safe; the
  // lock is held only around the counters.
  std::optional<int32_t> Admit();

 private:
  Now now_;
  std::mutex mu_;
  int64_t current_second_ = 0;
  int32_t written_ = 0;
  int32_t dropped_ = 0;
};

// The limiter of this process, shared by all its threads.
TrafficLimiter& ProcessTrafficLimiter();

// Writes {"event": "gw_traffic", "dir", "peer", "text"[, "skipped_before"]} through `sink`
// when `limiter` admits it; the frame is built only then. Never throws.
void EmitTraffic(TrafficLimiter& limiter, const framechannel::FrameSink& sink,
                 const std::string& dir, const std::string& peer, const std::string& text);

}  // namespace scadacommon
