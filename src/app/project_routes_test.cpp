#include "app/project_routes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app/store_providers.h"
#include "apperr/error.h"
#include "httpapi/router.h"
#include "project/document.h"
#include "project/service/diagram_check.h"
#include "project/service/persist/persist.h"
#include "project/service/service.h"
#include "scl/import.h"
#include "store/archive/encoder.h"

namespace app {
namespace {

class AcceptAll : public scl::SchemaValidator {
 public:
  scl::SchemaVerdict Validate(std::string_view, std::string_view) override { return {"valid", {}}; }
};

class ProjectRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/app_project_routes_XXXXXX";
    dir_ = mkdtemp(tmpl);
    project::service::Config config;
    config.data_dir = dir_;
    project::service::persist::UseAutosave(config);
    config.diagrams = std::make_shared<project::service::DiagramCheck>();
    config.importer = std::make_shared<scl::Importer>(std::make_shared<AcceptAll>());
    config.master_points = MasterPointRules();  // as the composed store has them
    parts_.store = project::service::Service::New(std::move(config));
    parts_.preferences_path = dir_ + "/preferences.json";
  }
  void TearDown() override {
    parts_.store->Close();
    std::filesystem::remove_all(dir_);
  }

  httpapi::Recorder Call(const std::string& method, const std::string& target,
                         const std::string& json = "") {
    httpapi::Router router;
    for (auto& r : ProjectRoutes(parts_)) router.Add(r.method, r.pattern, r.handler, r.polled);
    httpapi::Request r = httpapi::NewRequest(method, target, json);
    if (!json.empty()) r.headers.Set("Content-Type", "application/json");
    httpapi::Resolution res = router.Resolve(r);
    httpapi::Recorder w;
    EXPECT_EQ(res.kind, httpapi::Resolution::kRoute);
    res.route->handler(w, r);
    return w;
  }

  // The archive of the current (empty) project with a master section holding the given list.
  std::string ArchiveWithIEC104List(std::string_view list_json) {
    pyjson::ObjectPtr stored =
        pyjson::Object::FromEntries(parts_.store->Current()->compact->entries());
    stored->Set("gateway", pyjson::Decode(R"({"role":"master","master":{"point_list":{"iec104":)" +
                                          std::string(list_json) + "}}}"));
    return store::archive::Encoder().Encode(*stored);
  }

  std::string dir_;
  ProjectRouteParts parts_;
};

TEST_F(ProjectRoutesTest, RemovalResetsTheValuesOfTheRemovedIEDOnlyAfterA200) {
  std::vector<std::vector<std::string>> resets;
  parts_.reset_values = [&](const std::vector<std::string>& ids) { resets.push_back(ids); };
  parts_.store->AddTemplate("Bay1");
  parts_.store->AddTemplate("Bay2");
  const std::string first = project::Text(parts_.store->IEDs().at(0), "id");

  EXPECT_EQ(Call("DELETE", "/api/v1/ieds/" + first).status(), 400);  // not confirmed
  EXPECT_TRUE(resets.empty());
  httpapi::Recorder removed = Call("DELETE", "/api/v1/ieds/" + first, R"({"confirm":true})");
  ASSERT_EQ(removed.status(), 200) << removed.body();
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0], std::vector<std::string>{first});
  EXPECT_EQ(parts_.store->IEDs().size(), 1u);
}

TEST_F(ProjectRoutesTest, ProjectAnswerCarriesTheRuntimeStatesOfItsIEDs) {
  parts_.store->AddTemplate("Bay1");
  const std::string id = project::Text(parts_.store->IEDs().at(0), "id");
  parts_.ied_states = [id] {
    auto states = pyjson::NewObject();
    auto state = pyjson::NewObject();
    state->Set("state", "running");
    states->Set(id, state);
    return states;
  };
  httpapi::Recorder w = Call("GET", "/api/v1/project");
  ASSERT_EQ(w.status(), 200);
  pyjson::Value answer = pyjson::Decode(w.body());
  const pyjson::Value& ied = answer.AsObject()->Find("ieds")->AsList()->at(0);
  EXPECT_EQ(project::Text(ied, "state"), "running");
  EXPECT_EQ(project::Text(answer, "runtime"), "stopped");
  EXPECT_TRUE(answer.AsObject()->Find("startup_recovery")->IsNull());
  // The store's own project is left as it was.
  EXPECT_EQ(project::Text(parts_.store->IEDs().at(0), "state"), "stopped");
}

TEST_F(ProjectRoutesTest, OpenedMasterListThatBreaksThePointRulesRefusesTheProject) {
  const std::string archive = ArchiveWithIEC104List(R"([{"type":"single","address":0}])");
  const std::string before = parts_.store->Project()->MarshalJSON();
  try {
    parts_.store->Restore(archive, true);
    FAIL() << "restored";
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.message(),
              "Stored gateway settings: The saved IEC 104 master point list: Point 1: the IOA is "
              "a whole number from 1 to 16777215");
  }
  EXPECT_EQ(parts_.store->Project()->MarshalJSON(), before);
}

TEST_F(ProjectRoutesTest, OpenedMasterListIsStoredNormalised) {
  parts_.store->Restore(ArchiveWithIEC104List(
                            R"([{"type":"single","address":5,"name":"  Q0  ","x":1},
                          {"type":"command_double","address":6,"id":"m4"}])"),
                        true);
  const pyjson::Value* gateway = parts_.store->Project()->Find("gateway");
  ASSERT_NE(gateway, nullptr);
  const pyjson::Value* list = gateway->AsObject()
                                  ->Find("master")
                                  ->AsObject()
                                  ->Find("point_list")
                                  ->AsObject()
                                  ->Find("iec104");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(pyjson::Value(*list).AsList()->size(), 2u);
  EXPECT_EQ(
      (*list->AsList())[0].AsObject()->MarshalJSON(),
      R"({"id":"m5","name":"Q0","type":"single","address":5,"scale":1.0,"offset":0.0,"unit":""})");
  EXPECT_EQ(
      (*list->AsList())[1].AsObject()->MarshalJSON(),
      R"({"id":"m4","name":"","type":"command_double","address":6,"scale":1.0,"offset":0.0,"unit":"","command":"double","select":true,"value":2})");
}

}  // namespace
}  // namespace app
