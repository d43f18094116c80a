#include "scadacommon/traffic.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace scadacommon {

TrafficLimiter::TrafficLimiter(Now now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

std::optional<int32_t> TrafficLimiter::Admit() {
  const auto since_epoch = now_().time_since_epoch();
  const int64_t second =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 1'000'000'000;
  std::lock_guard lock(mu_);
  if (second == current_second_) {
    if (written_ >= kTrafficPerSecond) {
      ++dropped_;
      return std::nullopt;
    }
    ++written_;
    return 0;
  }
  current_second_ = second;
  const int32_t report = dropped_;
  dropped_ = 0;
  written_ = 1;
  return report;
}

TrafficLimiter& ProcessTrafficLimiter() {
  static TrafficLimiter limiter;
  return limiter;
}

void EmitTraffic(TrafficLimiter& limiter, const framechannel::FrameSink& sink,
                 const std::string& dir, const std::string& peer, const std::string& text) {
  try {
    const std::optional<int32_t> report = limiter.Admit();
    if (!report) return;
    nlohmann::json event = {{"event", "gw_traffic"}, {"dir", dir}, {"peer", peer}, {"text", text}};
    if (*report != 0) event["skipped_before"] = *report;
    sink(event);
  } catch (...) {
    // A traffic line is a report only; losing one must not end the exchange it describes.
  }
}

}  // namespace scadacommon
