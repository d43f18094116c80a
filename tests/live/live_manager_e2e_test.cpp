// The live manager against real programs: an SCL file imported as the project does it, its
// compiled model served by tavrin_ied, and the manager's session talking to it through
// tavrin_live over the real worker client. Live by report (the general interrogation's values
// reach the value tables) and by polling; after Stop another client finds every block free.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../support/ied_worker.h"
#include "acquisition/live_fakes_test.h"
#include "acquisition/manager.h"
#include "native/worker.h"
#include "scl/import.h"
#include "scl/test_util.h"

namespace {

using namespace std::chrono_literals;
using acquisition::pyv::GetList;
using acquisition::pyv::GetStr;
using acquisition::pyv::O;
using pyjson::ListPtr;
using pyjson::ObjectPtr;
using pyjson::Value;

const std::string kBin = std::string(TRV_BIN_DIR) + "/native/";

ObjectPtr ImportOne(const std::string& path, const std::string& name) {
  scl::Importer importer(std::make_shared<scl::testing::FakeValidator>());
  scl::Selection selection;
  selection.names.push_back(name);
  const auto ieds = importer.Import(scl::testing::ReadFile(path), "station.scd", selection);
  return ieds.empty() ? nullptr : ieds[0];
}

class LiveManagerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kBin + "tavrin_ied") ||
        !std::filesystem::exists(kBin + "tavrin_live")) {
      GTEST_SKIP() << "tavrin_ied or tavrin_live is not built";
    }
    ied_ = ImportOne(std::string(TRV_SOURCE_DIR) + "/src/scl/testdata/two_ieds.scd", "P1");
    ASSERT_TRUE(ied_);
    ASSERT_FALSE(GetList(ied_, "reports").empty());
    cfg_ = std::filesystem::temp_directory_path() /
           ("live_manager_" + std::to_string(getpid()) + ".cfg");
    std::ofstream(cfg_) << GetStr(ied_, "cfg");
    server_ = std::make_unique<ied_test::IedWorker>(kBin + "tavrin_ied");
    const auto started =
        server_->Ok("start", {{"cfg", cfg_.string()}, {"ip", "127.0.0.1"}, {"port", 0}});
    port_ = started.at("port").get<int>();
  }
  void TearDown() override {
    if (server_) server_->Ok("stop");
    std::error_code ec;
    std::filesystem::remove(cfg_, ec);
  }

  // The project of the one real IED with the access and a test panel of every status and
  // measured signal.
  ObjectPtr Project(const std::string& access) {
    ied_->Set("role", "real");
    ied_->Set("live", O({"ip", "127.0.0.1", "port", port_, "access", access, "poll_ms", 250}));
    ListPtr panel = pyjson::NewList();
    for (const Value& s : GetList(ied_, "signals")) {
      const std::string& fc = GetStr(s.AsObject(), "fc");
      if (fc == "ST" || fc == "MX") {
        panel->push_back(O({"ied_id", GetStr(ied_, "id"), "ref", GetStr(s.AsObject(), "ref")}));
      }
    }
    return O({"ieds", pyjson::NewList({ied_}), "test_panel", panel});
  }

  // Runs the manager on the project until its session is live and values arrived; stops it.
  void RunLive(const std::string& access, const std::string& want_message,
               const std::string& want_source) {
    auto world = std::make_shared<acquisition::testing::World>();
    world->project = Project(access);
    world->tables = {GetStr(ied_, "id")};
    acquisition::Deps deps;
    deps.LiveExecutable = kBin + "tavrin_live";
    deps.Start = acquisition::NativeStart();
    deps.Events = world;
    deps.Projects = world;
    deps.Values = world;
    deps.Runtime = world;
    deps.States = world;
    deps.Equipment = world;
    deps.Network = world;
    auto manager = acquisition::NewManager(deps);
    manager->Start(world->project, std::set<std::string>{GetStr(ied_, "id")});
    ASSERT_TRUE(world->Await([&] { return world->CountStates("live") > 0; }, 60s))
        << ::testing::PrintToString(world->States());
    EXPECT_EQ(world->States().back(), "live: " + want_message);
    // Values reach the tables (by the reports' general interrogation, or by the polls).
    ASSERT_TRUE(world->Await(
        [&] {
          for (const std::string& l : world->Log()) {
            if (l.rfind("set_live ", 0) == 0) return true;
          }
          return false;
        },
        30s));
    // Announced under the source that carried them.
    EXPECT_TRUE(world->Await(
        [&] {
          for (const std::string& e : world->Named("signal")) {
            if (e.find("\"source\":\"" + want_source + "\"") != std::string::npos) return true;
          }
          return false;
        },
        30s))
        << want_source;
    acquisition::SessionPtr session = manager->Session(GetStr(ied_, "id"));
    ObjectPtr status = session->Status();
    EXPECT_FALSE(acquisition::pyv::GetOr(status, "comparison").IsNull());
    EXPECT_FALSE(acquisition::pyv::GetOr(status, "health").IsNull());
    EXPECT_TRUE(session->Controls() != nullptr);
    manager->Stop();
    EXPECT_EQ(world->States().back(),
              "stopped: Disconnected; every report block Trevalinor used was given back");
  }

  // Every report block of the IED as another live client sees it.
  std::vector<nlohmann::json> Blocks() {
    auto client = native::Worker::Start(kBin + "tavrin_live");
    client->Request("connect", 15s, O({"ip", "127.0.0.1", "port", port_}));
    ListPtr refs = pyjson::NewList();
    for (const Value& r : GetList(ied_, "reports")) refs->push_back(GetStr(r.AsObject(), "ref"));
    std::optional<Value> reply = client->Request("rcb_status", 30s, O({"rcbs", refs}));
    client->Close();
    std::vector<nlohmann::json> out;
    for (const Value& b : GetList(reply->AsObject(), "blocks")) {
      out.push_back(nlohmann::json::parse(pyjson::Compact(b)));
    }
    return out;
  }

  ObjectPtr ied_;
  std::filesystem::path cfg_;
  std::unique_ptr<ied_test::IedWorker> server_;
  int port_ = 0;
};

TEST_F(LiveManagerE2E, LiveByReportGivesEveryBlockBack) {
  RunLive("auto_reports", "Receiving live values by report, and polling the rest", "live_report");
  const auto blocks = Blocks();
  ASSERT_EQ(blocks.size(), GetList(ied_, "reports").size());
  for (const auto& b : blocks) EXPECT_EQ(b.value("free", false), true) << b.dump();
}

TEST_F(LiveManagerE2E, LiveByPolling) {
  RunLive("polling", "Receiving live values by polling", "live_poll");
  for (const auto& b : Blocks()) EXPECT_EQ(b.value("free", false), true) << b.dump();
}

}  // namespace
