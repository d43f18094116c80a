// The plant view of a run with the real IED simulator: a breaker whose position is read from a
// running simulated IED, a manual write of that position, and the equipment state and the
// energization of the diagram that follow on the event bus.
#include <gtest/gtest.h>

#include "platform/test_util.h"
#include "pyjson/value.h"
#include "run_support.h"
#include "runtime/coordinator.h"

namespace runtime_plant_e2e {
namespace {

using pyjson::Decode;
using runsupport::FreePort;
using runsupport::StaticProject;
using WaitingBus = runsupport::EventBus;

TEST(RuntimePlantE2E, ManualBreakerPositionDrivesStateAndEnergization) {
  auto imported = runsupport::ImportFixture("valid2007B4.scd", 'f', {"IED1"});
  ASSERT_EQ(imported.size(), 1u);
  auto ied = imported[0];
  ied->Set("ip", "127.80.0.1").Set("port", FreePort());
  const std::string id = ied->Find("id")->AsString();
  const std::string pos = "IED1CircuitBreaker_CB1/XCBR1.Pos.stVal";

  // Infeed, breaker, bus: the bus is live exactly while the breaker reads closed (2).
  auto doc = runsupport::ProjectDoc({ied}, Decode(R"({"nodes": [
      {"id": "in", "data": {"kind": "INFEED"}},
      {"id": "cb", "data": {"kind": "CB", "label": "Q0",
        "state_mapping": {"mode": "direct", "source": {"ied_id": ")" +
                                                  id + R"(", "ref": ")" + pos + R"("}}}},
      {"id": "bus", "data": {"kind": "JUNCTION"}}],
    "edges": [{"id": "w1", "source": "in", "target": "cb"},
              {"id": "w2", "source": "cb", "target": "bus"}]})"));

  platform::testing::TempFolder tmp;
  auto bus = std::make_shared<WaitingBus>();
  runtime::Coordinator c(
      runsupport::RunOptions(tmp.path(), bus, std::make_shared<StaticProject>(doc)));

  c.Start();
  ASSERT_EQ(c.State(), "running");
  ASSERT_EQ(c.IedState(id).first, "running");
  // The run publishes every mapped row and the first energization.
  ASSERT_GE(bus->WaitFor("equipment_state", R"("node_id":"cb")", 0), 0) << bus->Dump();
  ASSERT_GE(bus->WaitFor("energization", R"("edges")", 0), 0) << bus->Dump();

  // Each write flips the breaker from what it reads now, so every step is a change.
  auto rows = c.EquipmentStates().first;
  ASSERT_EQ(rows->size(), 1u);
  int position = pyjson::Compact(*(*rows)[0].AsObject()->Find("value")) == "2" ? 1 : 2;
  for (int i = 0; i < 3; ++i, position = 3 - position) {
    SCOPED_TRACE(position);
    const std::string text = std::to_string(position);
    const size_t before = bus->Size();
    EXPECT_EQ(pyjson::Compact(c.Update(id, pos, pyjson::Value(position), pyjson::Value(), "manual")),
              text);
    const long state =
        bus->WaitFor("equipment_state", R"({"node_id":"cb","value":)" + text + "}", before);
    const long plan = bus->WaitFor(
        "energization", std::string(R"("w2":")") + (position == 2 ? "live" : "dead") + '"', before);
    EXPECT_GE(state, 0) << bus->Dump();
    EXPECT_GE(plan, 0) << bus->Dump();
    EXPECT_LT(state, plan);
  }
  c.Stop();
  c.Close();
}

}  // namespace
}  // namespace runtime_plant_e2e
