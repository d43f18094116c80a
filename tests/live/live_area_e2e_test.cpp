// The live area against real programs: an SCL file imported as the project does it, its model
// served by tavrin_ied as the real device, the live manager's session talking to it through
// tavrin_live, and the area's handlers answering over that session: the session list, the
// comparison and its CSV, a read of chosen points, the command check and the signal search
// with the live values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../support/ied_worker.h"
#include "acquisition/live_fakes_test.h"
#include "acquisition/manager.h"
#include "apperr/error.h"
#include "httpapi/http.h"
#include "liveapi/area.h"
#include "scl/import.h"
#include "scl/test_util.h"

namespace {

using namespace std::chrono_literals;
using acquisition::pyv::GetList;
using acquisition::pyv::GetStr;
using acquisition::pyv::O;
using pyjson::ObjectPtr;
using pyjson::Value;

// TRV_BIN_DIR is a string macro set by the build. The trailing slash lets a program name be
// appended directly.
const std::string kBin = std::string(TRV_BIN_DIR) + "/native/";

// Adapts a session of the live manager to the interface that the area's handlers call. Each method
// forwards unchanged, so what the handlers answer comes from the session and not from a stub.
class SessionView final : public liveapi::Session {
 public:
  explicit SessionView(acquisition::SessionPtr s) : s_(std::move(s)) {}
  ObjectPtr Status() override { return s_->Status(); }
  ObjectPtr Controls() override { return s_->Controls(); }
  ObjectPtr Read(const pyjson::List& items, const std::string& source) override {
    return s_->Read(items, source);
  }

 private:
  acquisition::SessionPtr s_;
};

// Gives the area its view of the manager. SessionOf asks the manager on every call and wraps the
// result anew, so no session is cached here from before a start or after a stop.
class ManagerView final : public liveapi::Live {
 public:
  explicit ManagerView(acquisition::Manager& m) : m_(m) {}
  ObjectPtr Status() override { return m_.Status(); }
  std::shared_ptr<liveapi::Session> SessionOf(const std::string& id) override {
    return std::make_shared<SessionView>(m_.Session(id));
  }

 private:
  // Not owned: the manager must outlive this view. In the test it is declared before the area and
  // its dependencies, so it is destroyed after them.
  acquisition::Manager& m_;
};

TEST(LiveAreaE2E, RealDeviceThroughTheArea) {
  if (!std::filesystem::exists(kBin + "tavrin_ied") ||
      !std::filesystem::exists(kBin + "tavrin_live")) {
    GTEST_SKIP() << "tavrin_ied or tavrin_live is not built";
  }
  scl::Importer importer(std::make_shared<scl::testing::FakeValidator>());
  scl::Selection selection;
  selection.names.push_back("P1");
  auto ieds = importer.Import(
      scl::testing::ReadFile(std::string(TRV_SOURCE_DIR) + "/src/scl/testdata/two_ieds.scd"),
      "station.scd", selection);
  ASSERT_FALSE(ieds.empty());
  ObjectPtr ied = ieds[0];
  const std::string id = GetStr(ied, "id");
  // The process id in the name keeps test processes running at the same time from writing to one
  // file.
  auto cfg = std::filesystem::temp_directory_path() /
             ("live_area_" + std::to_string(getpid()) + ".cfg");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the server is told to load it.
  std::ofstream(cfg) << GetStr(ied, "cfg");
  ied_test::IedWorker server(kBin + "tavrin_ied");
  // Port 0 leaves the choice of a free port to the system. The reply carries the port taken, which
  // the live settings below must use.
  const auto started = server.Ok("start", {{"cfg", cfg.string()}, {"ip", "127.0.0.1"}, {"port", 0}});
  const int port = started.at("port").get<int>();
  ied->Set("role", "real");
  ied->Set("live", O({"ip", "127.0.0.1", "port", port, "access", "polling", "poll_ms", 250}));

  auto world = std::make_shared<acquisition::testing::World>();
  world->project = O({"ieds", pyjson::NewList({ied})});
  world->tables = {id};
  acquisition::Deps deps;
  deps.LiveExecutable = kBin + "tavrin_live";
  deps.Start = acquisition::NativeStart();
  // One World object plays all seven remaining collaborators, so the test can read back what the
  // manager announced and stored. Only the worker executable and the way it is started are real.
  deps.Events = world;
  deps.Projects = world;
  deps.Values = world;
  deps.Runtime = world;
  deps.States = world;
  deps.Equipment = world;
  deps.Network = world;
  auto manager = acquisition::NewManager(deps);

  liveapi::Deps area_deps;
  area_deps.live = std::make_shared<ManagerView>(*manager);
  // The same object the manager writes values to, so the signal search reads what the session
  // stored.
  area_deps.values = world;
  // Captures id and ied by reference, so both must live as long as the area. A key other than the
  // imported IED's id ends in a coded not_found error.
  area_deps.find_ied = [&](const std::string& key) {
    if (key != id) throw apperr::Coded("not_found", "Unknown IED");
    return ied;
  };
  liveapi::Area area(area_deps);
  auto routes = area.Routes();
  // Stands in for the router: the handler is picked by the exact text of method and pattern, and
  // target only fills the request. Nothing parses the path, so the id is set under both names the
  // patterns use, {key} and {ied_id}.
  auto call = [&](std::string method, std::string pattern, std::string target,
                  std::string body = {}) {
    auto r = httpapi::NewRequest(method, target, body);
    r.headers.Set("Content-Type", "application/json");
    r.path_values = {{"key", id}, {"ied_id", id}};
    httpapi::Recorder w;
    for (auto& route : routes) {
      if (route.method == method && route.pattern == pattern) route.handler(w, r);
    }
    return w;
  };

  // Before Run: no session.
  EXPECT_EQ(call("GET", "/api/v1/live/{key}/comparison", "/c").status(), 400);

  manager->Start(world->project, std::set<std::string>{id});
  ASSERT_TRUE(world->Await([&] { return world->CountStates("live") > 0; }, 60s))
      << ::testing::PrintToString(world->States());

  auto live = call("GET", "/api/v1/live", "/api/v1/live");
  EXPECT_EQ(live.status(), 200);
  EXPECT_NE(live.body().find("\"state\":\"live\""), std::string::npos) << live.body();

  auto comparison = call("GET", "/api/v1/live/{key}/comparison", "/c");
  EXPECT_EQ(comparison.status(), 200);
  EXPECT_NE(comparison.body().find("\"signals\""), std::string::npos);
  auto csv = call("GET", "/api/v1/live/{key}/comparison.csv", "/c.csv");
  EXPECT_EQ(csv.status(), 200);
  // rfind with position 0 only looks at the start of the text, so this checks that the header is
  // the very first row.
  EXPECT_EQ(csv.body().rfind("reference,fc,result,scd_type,device_type\r\n", 0), 0u);
  // The header ends in one newline, so a second one proves at least one compared signal.
  EXPECT_GT(std::count(csv.body().begin(), csv.body().end(), '\n'), 1);
  EXPECT_NE(csv.headers().Get("Content-Disposition")->find("-scd-vs-device.csv"),
            std::string::npos);

  // Read one status point of the device now.
  std::string ref;
  // The point is taken from the imported model, so the device, which serves that same model, has
  // it too.
  for (const Value& s : GetList(ied, "signals")) {
    if (GetStr(s.AsObject(), "fc") == "ST" && GetStr(s.AsObject(), "ref").ends_with("stVal")) {
      ref = GetStr(s.AsObject(), "ref");
      break;
    }
  }
  ASSERT_FALSE(ref.empty());
  // One reference the device has and one it lacks: the unknown one must not turn the whole reply
  // into an error.
  auto read = call("POST", "/api/v1/live/{key}/read", "/r",
                   "{\"refs\":[\"" + ref + "\",\"LD9/NO.such\"]}");
  EXPECT_EQ(read.status(), 200) << read.body();
  EXPECT_NE(read.body().find("\"" + ref + "\""), std::string::npos) << read.body();
  EXPECT_NE(read.body().find("\"live_state\""), std::string::npos) << read.body();

  // The command check has run once the session is live.
  EXPECT_TRUE(world->Await(
      [&] { return call("GET", "/api/v1/live/{key}/controls", "/k").status() == 200; }, 30s));

  // The signal search shows the device's values with their live state.
  auto signals = call("GET", "/api/v1/ieds/{ied_id}/signals", "/s?ref=" + ref);
  EXPECT_EQ(signals.status(), 200);
  EXPECT_NE(signals.body().find("\"live_state\""), std::string::npos) << signals.body();

  // The manager is stopped first, while the device still runs, so its session can close the
  // connection from its own side.
  manager->Stop();
  server.Ok("stop");
  std::error_code ec;
  // The overload with an error code reports a failed removal there instead of throwing at the end
  // of the test.
  std::filesystem::remove(cfg, ec);
}

}  // namespace
