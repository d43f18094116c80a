#include "netio/clock.h"

#include <time.h>

namespace netio {
namespace {

uint64_t Read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

uint64_t NowMs() { return Read(CLOCK_REALTIME) / 1000000ull; }
uint64_t NowNs() { return Read(CLOCK_REALTIME); }
uint64_t MonotonicMs() { return Read(CLOCK_MONOTONIC) / 1000000ull; }
uint64_t MonotonicNs() { return Read(CLOCK_MONOTONIC); }

}  // namespace netio
