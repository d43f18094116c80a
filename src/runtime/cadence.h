// The grid of the run cadence: one cycle every 0.1 s of the runtime's clock; a late cycle is
// followed at once by the missed ones, at most five back to back, and older ticks are dropped.
// A plain value: its owner guards it (the runtime's state lock).
#pragma once

#include <cstdint>

namespace runtime {

struct Cadence {
  static constexpr double kPeriod = 0.1;
  static constexpr int64_t kMaxBacklog = 5;

  double deadline = 0;  // seconds of the runtime's clock

  void Reset(double t) { deadline = t + kPeriod; }

  struct Step {
    bool due = false;                                  // false for an early wake-up: nothing to do
    double lateness = 0;                               // seconds past the deadline
    int64_t skipped = 0;                               // ticks dropped
    bool Late() const { return lateness >= kPeriod; }  // worth an automation_late event
  };
  // The cycle of a running simulation at time t: whether it is due and how late, with the
  // deadline moved on past the dropped ticks.
  Step Advance(double t);
};

}  // namespace runtime
