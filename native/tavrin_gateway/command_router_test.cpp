#include "tavrin_gateway/command_router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace tavrin_gateway {
namespace {

using nlohmann::json;

class Frames {
 public:
  framechannel::FrameSink sink() {
    return [this](const json& f) {
      std::lock_guard lock(mu_);
      frames_.push_back(f);
      cv_.notify_all();
    };
  }
  // Waits until `n` frames were written and returns the n-th.
  json Wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return frames_.size() >= n; });
    return frames_.size() >= n ? frames_[n - 1] : json();
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return frames_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> frames_;
};

GatewayPoint Point(const char* id) {
  GatewayPoint p;
  p.id = id;
  return p;
}

TEST(GatewayRouterTest, ForwardsAndReturnsTheAnswer) {
  Frames frames;
  CommandRouter router(frames.sink());
  auto waiting = std::async(std::launch::async, [&] {
    return router.Forward(Point("p1"), true, "modbus", "127.0.0.1:5000", kCommandTimeoutMs);
  });
  EXPECT_EQ(
      frames.Wait(1).dump(),
      R"({"event":"gw_command","peer":"127.0.0.1:5000","point_id":"p1","protocol":"modbus","token":"cmd-1","value":true})");
  router.DeliverResult(json{{"token", "cmd-1"}, {"ok", false}, {"reason", "blocked"}});
  const CommandResult r = waiting.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, "blocked");

  // The general form carries "wire"; only a token leaves ok false and an empty reason.
  auto second = std::async(std::launch::async, [&] {
    return router.Forward(Point("p2"), json(12.5), json{{"fc", 6}}, "modbus", "m", 15000);
  });
  const json event = frames.Wait(2);
  EXPECT_EQ(event["token"], "cmd-2");
  EXPECT_EQ(event["wire"], (json{{"fc", 6}}));
  EXPECT_THROW(router.DeliverResult(json{{"token", "cmd-2"}, {"ok", "yes"}}), json::type_error);
  router.DeliverResult(json{{"token", "cmd-2"}});
  const CommandResult r2 = second.get();
  EXPECT_FALSE(r2.ok);
  EXPECT_EQ(r2.reason, "");
}

TEST(GatewayRouterTest, TimeoutLateTokensAndStopping) {
  Frames frames;
  CommandRouter router(frames.sink());
  const CommandResult timed_out = router.Forward(Point("p"), true, "modbus", "m", 50);
  EXPECT_EQ(timed_out.reason, "no answer from Trevalinor within the command timeout");
  // The late answer and an unknown token are dropped without an error.
  router.DeliverResult(json{{"token", "cmd-1"}, {"ok", true}});
  router.DeliverResult(json{{"token", "cmd-99"}, {"ok", true}});
  EXPECT_THROW(router.DeliverResult(json{{"ok", true}}), json::out_of_range);

  // Halting releases a waiting command at once.
  auto waiting = std::async(std::launch::async,
                            [&] { return router.Forward(Point("p"), true, "modbus", "m", 15000); });
  frames.Wait(2);
  const auto before = std::chrono::steady_clock::now();
  router.StopCommands();
  EXPECT_EQ(waiting.get().reason, "the gateway is stopping");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));

  // While stopped nothing is sent; after a reset the numbering goes on.
  EXPECT_EQ(router.Forward(Point("p"), true, "modbus", "m", 15000).reason,
            "the gateway is stopping");
  EXPECT_EQ(frames.size(), 2u);
  router.Reset();
  auto third = std::async(std::launch::async,
                          [&] { return router.Forward(Point("p"), false, "modbus", "m", 15000); });
  EXPECT_EQ(frames.Wait(3)["token"], "cmd-3");
  router.DeliverResult(json{{"token", "cmd-3"}, {"ok", true}});
  EXPECT_TRUE(third.get().ok);
}

TEST(GatewayRouterTest, ClientEventsAreNeverLimited) {
  Frames frames;
  scadacommon::TrafficLimiter limiter([] { return std::chrono::steady_clock::time_point{}; });
  CommandRouter router(frames.sink(), limiter);
  for (int i = 0; i < 210; ++i) router.EmitTraffic("rx", "all", "x");
  router.EmitClient("connected", "127.0.0.1:5000");
  EXPECT_EQ(frames.size(), 201u);
  EXPECT_EQ(frames.Wait(201).dump(),
            R"({"event":"gw_client","peer":"127.0.0.1:5000","state":"connected"})");
}

}  // namespace
}  // namespace tavrin_gateway
