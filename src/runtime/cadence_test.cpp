#include "runtime/cadence.h"

#include <gtest/gtest.h>

namespace runtime {
namespace {

TEST(CadenceTest, LateCycles) {
  const struct {
    double late;
    bool event;
    int64_t skipped;
  } cases[] = {{0.0, false, 0}, {0.05, false, 0}, {0.1, true, 0},
               {0.45, true, 0}, {0.5, true, 1},   {0.75, true, 3}};
  for (const auto& c : cases) {
    Cadence k;
    k.Reset(0);
    const auto step = k.Advance(0.1 + c.late);
    EXPECT_TRUE(step.due);
    EXPECT_EQ(step.Late(), c.event) << c.late;
    EXPECT_EQ(step.skipped, c.skipped) << c.late;
    EXPECT_NEAR(step.lateness, c.late, 1e-9);
  }
}

TEST(CadenceTest, EarlyWakeUpIsNoCycle) {
  Cadence k;
  k.Reset(10);
  EXPECT_FALSE(k.Advance(10.05).due);
  EXPECT_DOUBLE_EQ(k.deadline, 10.1);
}

TEST(CadenceTest, CatchUpAfterAStall) {
  // 0.75 s late: three ticks dropped, four cycles follow at once, then the grid again.
  Cadence k;
  k.Reset(0);
  const double t = 0.1 + 0.75;
  auto first = k.Advance(t);
  EXPECT_EQ(first.skipped, 3);
  EXPECT_NEAR(k.deadline, 0.5, 1e-9);
  const double lateness[] = {0.35, 0.25, 0.15, 0.05};
  for (double want : lateness) {
    const auto step = k.Advance(t);
    EXPECT_TRUE(step.due);
    EXPECT_EQ(step.skipped, 0);
    EXPECT_NEAR(step.lateness, want, 1e-9);
  }
  EXPECT_FALSE(k.Advance(t).due);
  EXPECT_NEAR(k.deadline, 0.9, 1e-9);  // 0.8 s after the old deadline
}

}  // namespace
}  // namespace runtime
