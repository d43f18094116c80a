#include <gtest/gtest.h>

#include "apperr/error.h"
#include "platformapi/area.h"
#include "project/service/test_util.h"

namespace platformapi {
namespace {

using pyjson::Value;

class ProjectNetworkTest : public project::service::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    std::shared_ptr<project::service::Service> shared(std::move(service));
    store = shared;
    net = std::make_unique<ProjectNetwork>(shared);
    Seed(R"([
      {"id": "a", "name": "Bay1", "role": "simulated", "ip": "127.50.0.2", "port": 102,
       "scl_address": {"ip": "10.0.0.5", "subnet": "255.255.255.0"}, "lab_ip": "10.0.0.50"},
      {"id": "b", "name": 7, "ip": "127.50.0.3", "port": "x", "scl_address": {"ip": ""}},
      {"id": "c", "name": "Real", "role": "real", "ip": "10.0.0.9"},
      {"id": "d", "name": "Odd", "role": 1},
      5,
      {"id": "e", "name": "Port", "ip": "127.50.0.4", "port": 1020, "scl_address": [1],
       "lab_ip": 5}
    ])");
  }
  void Seed(const std::string& ieds) {
    store->Update([&](pyjson::Object& draft) {
      draft.Set("ieds", pyjson::Decode(ieds));
      return Value();
    });
  }
  std::string Network() { return pyjson::Compact(net->Network()); }
  std::string LabIP(const std::string& id) {
    const Value* v = store->FindIED(id)->Find("lab_ip");
    return v ? pyjson::Compact(*v) : "<absent>";
  }

  std::shared_ptr<project::service::Service> store;
  std::unique_ptr<ProjectNetwork> net;
};

TEST_F(ProjectNetworkTest, SimulatedIEDs) {
  std::vector<std::string> got;
  for (const auto& p : net->SimulatedIEDs()) {
    got.push_back(p.id + "|" + p.name + "|" + p.scl_ip + "|" + p.scl_subnet + "|" +
                  std::to_string(p.port) + "|" + p.lab_ip);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a|Bay1|10.0.0.5|255.255.255.0|102|10.0.0.50",
                                           "b|7|||102|", "e|Port|||1020|"}));
}

TEST_F(ProjectNetworkTest, EnterAndLeaveLabMode) {
  netcfg::Adapter card;
  card.guid = "{0123ABCD-4567-89EF-0123-456789ABCDEF}";
  card.name = "Lab card";
  netcfg::Row ra, rb;
  ra.ied_id = "a";
  ra.proposed = "10.0.0.60";
  rb.ied_id = "b";
  rb.proposed = "10.0.0.61";

  // An unknown IED among the rows stores nothing at all.
  netcfg::Row gone;
  gone.ied_id = "zz";
  gone.proposed = "10.0.0.62";
  const int64_t before = store->Revision();
  try {
    net->EnterLabMode({ra, gone}, card);
    FAIL();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.code(), "not_found");
  }
  EXPECT_EQ(store->Revision(), before);
  EXPECT_EQ(LabIP("a"), R"("10.0.0.50")");

  net->EnterLabMode({ra, rb}, card);
  EXPECT_EQ(LabIP("a"), R"("10.0.0.60")");
  EXPECT_EQ(LabIP("b"), R"("10.0.0.61")");
  const Value section = net->Network();
  EXPECT_EQ(section.AsObject()->Find("mode")->AsString(), "lab");
  EXPECT_EQ(section.AsObject()->Find("adapter_guid")->AsString(),
            "{0123ABCD-4567-89EF-0123-456789ABCDEF}");
  EXPECT_EQ(section.AsObject()->Find("adapter_label")->AsString(), "Lab card");

  net->LeaveLabMode();
  const Value back = net->Network();
  EXPECT_EQ(back.AsObject()->Find("mode")->AsString(), "loopback");
  EXPECT_EQ(back.AsObject()->Find("adapter_guid")->AsString(), "");
  EXPECT_EQ(LabIP("a"), R"("10.0.0.60")");  // the IEDs keep their lab addresses

  // In loopback mode leaving makes no edit.
  const int64_t loop = store->Revision();
  net->LeaveLabMode();
  EXPECT_EQ(store->Revision(), loop);
}

TEST_F(ProjectNetworkTest, UpdateNetworkRefusalStoresNothing) {
  const std::string before = Network();
  const int64_t revision = store->Revision();
  auto change = pyjson::NewObject();
  change->Set("mode", "moon");
  EXPECT_THROW(net->UpdateNetwork(Value(change)), apperr::Error);
  EXPECT_EQ(Network(), before);
  EXPECT_EQ(store->Revision(), revision);

  change->Set("mode", "lab")
      .Set("adapter_guid", "{0123ABCD-4567-89EF-0123-456789ABCDE0}")
      .Set("adapter_label", "X");
  auto stored = net->UpdateNetwork(Value(change));
  EXPECT_EQ(stored->Find("mode")->AsString(), "lab");
  EXPECT_EQ(pyjson::Compact(stored), Network());
}

}  // namespace
}  // namespace platformapi
