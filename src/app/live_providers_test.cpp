#include "app/live_providers.h"

#include <gtest/gtest.h>

#include "acquisition/pyv/pyv.h"
#include "app/runtime_provider.h"

namespace app {
namespace {

using acquisition::pyv::O;

struct RecordingLive final : LiveManager {
  std::vector<std::string> calls;
  void PrepareGooseSpare() override { calls.push_back("prepare"); }
  void DiscardGooseSpare() override { calls.push_back("discard"); }
  void Stop() override { calls.push_back("stop"); }
  void Start(const pyjson::ObjectPtr&, const std::vector<std::string>& ids) override {
    calls.push_back("start " + std::to_string(ids.size()));
  }
  void Connect(const pyjson::ObjectPtr&, const std::vector<pyjson::ObjectPtr>& ieds) override {
    calls.push_back("connect " + std::to_string(ieds.size()));
  }
  void Disconnect(const std::string& id) override { calls.push_back("disconnect " + id); }
  std::map<std::string, std::string> BusFor(const std::vector<pyjson::ObjectPtr>&) override {
    return {{"S", "udp:1:mac"}};
  }
};

TEST(LiveProvidersTest, TheRuntimesLiveModeGoesToTheAdaptersManager) {
  auto adapter = std::make_shared<LiveAdapter>();
  std::shared_ptr<runtime::Live> live = LiveForRuntime(adapter);
  // No manager yet: nothing to do, nothing fails.
  EXPECT_TRUE(live->BusFor({}).empty());
  EXPECT_NO_THROW(live->Start(nullptr, {"A"}));
  EXPECT_NO_THROW(live->Stop());

  auto manager = std::make_shared<RecordingLive>();
  adapter->SetManager(manager);
  live->Start(nullptr, {"A", "B"});
  live->Connect(nullptr, {pyjson::NewObject()});
  live->Disconnect("A");
  EXPECT_EQ(live->BusFor({}).at("S"), "udp:1:mac");
  live->Stop();
  // The run's stop prepares the next GOOSE spare.
  EXPECT_EQ(manager->calls, (std::vector<std::string>{"start 2", "connect 1", "disconnect A",
                                                      "stop", "prepare"}));
}

TEST(LiveProvidersTest, TheManagerWritesThroughTheCoordinatorsPorts) {
  RuntimeSettings settings;
  settings.native_dir = "/nonexistent";
  settings.bus = std::make_shared<events::Bus>();
  std::shared_ptr<Runtime> runtime = MakeCoordinator(settings);
  EXPECT_EQ(MakeLiveManager(nullptr, nullptr, "x"), nullptr);
  // Any existing file serves as the live client: the session below starts no worker.
  std::shared_ptr<LiveManager> live = MakeLiveManager(runtime, nullptr, "/bin/sh");
  ASSERT_TRUE(live);
  pyjson::ObjectPtr real = O({"id", "R", "name", "Relay", "role", "real"});
  live->Start(O({"ieds", pyjson::NewList({real})}), {"R"});
  auto& c = std::dynamic_pointer_cast<CoordinatorRuntime>(runtime)->coordinator();
  for (int i = 0; i < 2000 && c.IedState("R").first != "real_no_address"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(c.IedState("R").first, "real_no_address");
  live->Stop();
  EXPECT_EQ(c.IedState("R").first, "stopped");
  // "live_status" went through the Coordinator's bus: no_address, then stopped.
  EXPECT_GE(settings.bus->Sequence(), 2);
  live->DiscardGooseSpare();
  runtime->Close();
}

}  // namespace
}  // namespace app
