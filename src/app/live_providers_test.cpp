#include "app/live_providers.h"

#include <gtest/gtest.h>

#include "acquisition/pyv/pyv.h"
#include "app/engine.h"
#include "app/runtime_provider.h"
#include "app/store_providers.h"
#include "netcfg/adapters.h"
#include "platform/test_util.h"
#include "project/service/service.h"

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

// The engine composed with the project store, the runtime and live mode: the GOOSE routes of the
// live area answer through the live manager's components, and the share's saves are edits of
// the stored project.
TEST(LiveProvidersTest, TheComposedEngineAnswersTheGooseRoutes) {
  platform::testing::TempFolder dir;
  Options options;
  options.data_dir = dir / "data";
  options.native_dir = dir / "native";
  options.no_background = true;
  options.token = "launch-token";
  options.secret_key = std::string(64, 'a');
  options.logf = [](const std::string&) {};
  Providers p;
  p.projects = MakeProjects;
  p.runtime = MakeRuntime;
  p.live = MakeLive;
  auto e = Engine::Compose(options, p);
  std::shared_ptr<project::service::Service> store = e->projects->Store();
  ASSERT_TRUE(store);
  auto call = [&](const std::string& method, const std::string& target, std::string json = "") {
    httpapi::Request r = httpapi::NewRequest(method, target, std::move(json));
    r.headers.Set("Authorization", "Bearer launch-token");
    r.headers.Set("Content-Type", "application/json");
    httpapi::Recorder w;
    e->app.server->ServeHTTP(w, r);
    return w;
  };
  auto network = [&] { return acquisition::pyv::GetObj(store->Project(), "network"); };

  EXPECT_EQ(call("GET", "/api/v1/goose/links").body(),
            R"({"blocks":[],"diagnostics":[],"ieds":[],"links":[],"running":false,"summary":{}})"
            "\n");
  httpapi::Recorder w = call("GET", "/api/v1/goose/share");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(acquisition::pyv::GetStr(pyjson::Decode(w.body()).AsObject(), "state"), "inside");
  // The overview's capture status is the network port's libpcap status.
  w = call("GET", "/api/v1/goose");
  EXPECT_TRUE(acquisition::pyv::Equal(
      acquisition::pyv::GetOr(pyjson::Decode(w.body()).AsObject(), "npcap"),
      pyjson::Value(netcfg::NpcapStatus())))
      << w.body();

  // "inside" is saved as one edit of the network section with no share adapter.
  const int64_t before = store->Revision();
  w = call("PUT", "/api/v1/goose/share", R"({"reach":"inside","uplink_guid":""})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(store->Revision(), before + 1);
  EXPECT_EQ(acquisition::pyv::GetStr(network(), "goose_reach"), "inside");
  EXPECT_EQ(acquisition::pyv::GetStr(network(), "goose_share_guid"), "");
  // The section's own check refuses another reach, and nothing is stored.
  w = call("PUT", "/api/v1/goose/share", R"({"reach":"sideways"})");
  EXPECT_EQ(w.status(), 400) << w.body();
  EXPECT_EQ(store->Revision(), before + 1);
  EXPECT_EQ(acquisition::pyv::GetStr(network(), "goose_reach"), "inside");
  // Before Run the engine has no conflicts to answer.
  w = call("POST", "/api/v1/goose/conflicts", R"({"choice":"stop","ied_id":"A"})");
  EXPECT_EQ(w.body(),
            R"({"code":"validation","details":[],"error":"Press Run first: GOOSE is not running"})"
            "\n");
  EXPECT_EQ(call("GET", "/api/v1/goose/messages?ied=nobody").status(), 400);
  // The health report names the run by the project session and its revision.
  w = call("GET", "/api/v1/health/report.html");
  EXPECT_NE(w.body().find("run " + store->SessionID() + "-" + std::to_string(store->Revision())),
            std::string::npos);
  e->Close();
}

}  // namespace
}  // namespace app
