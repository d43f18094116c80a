#include "runtime/cadence.h"

#include <cmath>

namespace runtime {

Cadence::Step Cadence::Advance(double t) {
  Step step;
  if (t < deadline) return step;
  step.due = true;
  step.lateness = t - deadline;
  // The tolerance counts a lateness of a whole number of periods (up to rounding) as that
  // number.
  const auto behind = static_cast<int64_t>(std::floor((step.lateness + kPeriod * 1e-8) / kPeriod));
  step.skipped = behind - kMaxBacklog + 1 > 0 ? behind - kMaxBacklog + 1 : 0;
  deadline += static_cast<double>(step.skipped + 1) * kPeriod;
  return step;
}

}  // namespace runtime
