#include "scadacommon/traffic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

namespace scadacommon {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct Harness {
  steady_clock::time_point now{std::chrono::seconds(100)};
  TrafficLimiter limiter{[this] { return now; }};
  std::vector<nlohmann::json> frames;
  framechannel::FrameSink sink = [this](const nlohmann::json& f) { frames.push_back(f); };
  void Emit(int n) {
    for (int i = 0; i < n; ++i) EmitTraffic(limiter, sink, "rx", "127.0.0.1:5000", "line");
  }
};

TEST(ScadaTrafficTest, FirstLineHasNoSkippedCountAndCarriesItsKeys) {
  Harness h;
  h.Emit(1);
  ASSERT_EQ(h.frames.size(), 1u);
  EXPECT_EQ(h.frames[0].dump(),
            R"({"dir":"rx","event":"gw_traffic","peer":"127.0.0.1:5000","text":"line"})");
}

TEST(ScadaTrafficTest, DropsPastTwoHundredAndReportsOnceInALaterSecond) {
  Harness h;
  h.Emit(250);
  EXPECT_EQ(h.frames.size(), 200u);
  h.now += std::chrono::seconds(3);  // any later second, not only the next one
  h.Emit(2);
  ASSERT_EQ(h.frames.size(), 202u);
  EXPECT_EQ(h.frames[200].value("skipped_before", -1), 50);
  EXPECT_FALSE(h.frames[201].contains("skipped_before"));
}

TEST(ScadaTrafficTest, ExactlyTwoHundredDropsNothing) {
  Harness h;
  h.Emit(200);
  h.now += milliseconds(1000);
  h.Emit(1);
  ASSERT_EQ(h.frames.size(), 201u);
  EXPECT_FALSE(h.frames[200].contains("skipped_before"));
}

TEST(ScadaTrafficTest, WindowsAreWholeClockSecondsNotSliding) {
  Harness h;
  h.now += milliseconds(900);
  h.Emit(200);
  h.now += milliseconds(200);  // 100.9 s → 101.1 s: a new second though only 0.2 s passed
  h.Emit(200);
  EXPECT_EQ(h.frames.size(), 400u);
}

}  // namespace
}  // namespace scadacommon
