// Clocks in milliseconds and nanoseconds.
#pragma once

#include <cstdint>

namespace netio {

// Wall-clock time since the Unix epoch. NowMs and NowNs read the same clock, so a deadline in
// milliseconds times 1,000,000 compares with NowNs.
uint64_t NowMs();
uint64_t NowNs();

// Monotonic time (never jumps; an arbitrary origin) for time-outs and intervals.
uint64_t MonotonicMs();
uint64_t MonotonicNs();

}  // namespace netio
