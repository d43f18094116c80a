/*
 * Pins the exact text of the frames and shows that the traffic limit holds back traffic lines
 * alone, using a vector as the sink and a limiter of its own.
 */
#include "tavrin_master/events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace tavrin_master {
namespace {

using nlohmann::json;

TEST(MasterEventsTest, FramesAndTheTrafficLimit) {
  std::vector<json> frames;
  // The clock stands still, so the limit never renews during the test, and a private limiter keeps
  // other tests' traffic out of the count.
  scadacommon::TrafficLimiter limiter([] { return std::chrono::steady_clock::time_point{}; });
  Events events([&](const json& f) { frames.push_back(f); }, limiter);
  events.EmitValues(json::array());
  events.EmitValues(json());
  EXPECT_TRUE(frames.empty());
  for (int i = 0; i < 201; ++i) events.EmitTraffic("tx", PeerName("10.0.0.5", 502), "FC3");
  events.EmitLink("closed", "Disconnected by you");  // never limited
  events.EmitValues(json::array({ValueRecord("coil", "bool", 3, 1, 0, nullptr, "polled")}));
  events.EmitInterrogation("finished");
  ASSERT_EQ(frames.size(), 203u);
  EXPECT_EQ(frames[0].dump(),
            R"({"dir":"tx","event":"gw_traffic","peer":"10.0.0.5:502","text":"FC3"})");
  EXPECT_EQ(frames[200].dump(),
            R"({"event":"master_link","reason":"Disconnected by you","state":"closed"})");
  EXPECT_EQ(
      frames[201].dump(),
      R"({"event":"master_values","values":[{"address":3,"cause":"polled","group":"coil","quality":0,"time_ms":null,"type":"bool","value":1}]})");
  EXPECT_EQ(frames[202].dump(), R"({"event":"master_interrogation","state":"finished"})");
}

}  // namespace
}  // namespace tavrin_master
