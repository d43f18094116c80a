// The plant view of a run with the real IED simulator: a breaker whose position is read from a
// running simulated IED, a manual write of that position, and the equipment state and the
// energization of the diagram that follow on the event bus; once on a small hand-made diagram,
// once on the single-line drawing that the project's diagram import makes of a station file.
#include <gtest/gtest.h>

#include <map>

#include "platform/test_util.h"
#include "project/diagram/diagram.h"
#include "project/scl_sources.h"
#include "pyjson/value.h"
#include "run_support.h"
#include "runtime/coordinator.h"

namespace runtime_plant_e2e {
namespace {

using pyjson::Decode;
using runsupport::FreePort;
using runsupport::StaticProject;
using WaitingBus = runsupport::EventBus;

// Writes the breaker's mapped position `times` times, each the opposite of what it reads now so
// that every write is a change; each brings the node's equipment_state and after it an
// energization in which the wire below the breaker is live while closed (2), dead while open.
void FlipAndFollow(runtime::Coordinator& c, WaitingBus& bus, const std::string& id,
                   const std::string& pos, const std::string& node, const std::string& wire,
                   int times) {
  auto rows = c.EquipmentStates().first;
  ASSERT_EQ(rows->size(), 1u);
  int position = pyjson::Compact(*(*rows)[0].AsObject()->Find("value")) == "2" ? 1 : 2;
  for (int i = 0; i < times; ++i, position = 3 - position) {
    SCOPED_TRACE(position);
    const std::string text = std::to_string(position);
    const size_t before = bus.Size();
    EXPECT_EQ(
        pyjson::Compact(c.Update(id, pos, pyjson::Value(position), pyjson::Value(), "manual")),
        text);
    const long state = bus.WaitFor("equipment_state",
                                   R"({"node_id":")" + node + R"(","value":)" + text + "}", before);
    const long plan = bus.WaitFor(
        "energization", '"' + wire + R"(":")" + (position == 2 ? "live" : "dead") + '"', before);
    EXPECT_GE(state, 0) << bus.Dump();
    EXPECT_GE(plan, 0) << bus.Dump();
    EXPECT_LT(state, plan);
  }
}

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

  FlipAndFollow(c, *bus, id, pos, "cb", "w2", 3);
  c.Stop();
  c.Close();
}

// The node of the diagram with that kind and label whose wire comes from a node labelled `from`.
std::string NodeBehind(const pyjson::Object& diagram, const std::string& kind,
                       const std::string& label, const std::string& from) {
  std::map<std::string, std::string> labels;
  for (const auto& n : *diagram.Find("nodes")->AsList()) {
    const auto* data = n.AsObject()->Find("data")->AsObject().get();
    labels[n.AsObject()->Find("id")->AsString()] =
        data->Find("kind")->AsString() + " " + data->Find("label")->AsString();
  }
  for (const auto& e : *diagram.Find("edges")->AsList()) {
    const std::string& source = e.AsObject()->Find("source")->AsString();
    const std::string& target = e.AsObject()->Find("target")->AsString();
    if (labels[target] == kind + " " + label && labels[source].ends_with(" " + from)) {
      return target;
    }
  }
  return "";
}

// The first wire leaving that node.
std::string WireFrom(const pyjson::Object& diagram, const std::string& node) {
  for (const auto& e : *diagram.Find("edges")->AsList()) {
    if (e.AsObject()->Find("source")->AsString() == node)
      return e.AsObject()->Find("id")->AsString();
  }
  return "";
}

// As a user would: the station file's IED imported, its single-line drawing imported from the
// stored source (its switches name relays the file does not hold, so none is bound), then an
// infeed drawn onto bay A's line and bay A's breaker mapped to IED1's breaker position; the
// whole diagram checked as the project stores it.
TEST(RuntimePlantE2E, ImportedStationDrawingFollowsTheBreakerPosition) {
  auto imported = runsupport::ImportFixture("valid2007B4withSubstationXY.scd", 'f', {"IED1"});
  ASSERT_EQ(imported.size(), 1u);
  auto ied = imported[0];
  ied->Set("ip", "127.80.0.2").Set("port", FreePort());
  const std::string id = ied->Find("id")->AsString();
  const std::string pos = "IED1CircuitBreaker_CB1/XCBR1.Pos.stVal";

  auto doc = runsupport::ProjectDoc({ied});
  auto preview = project::PreviewDiagram(
      *doc, 0, project::SourceID(ied->Find("source")->AsString()), "replace");
  auto drawing = preview->Find("diagram")->AsObject();
  EXPECT_EQ(pyjson::Compact(*preview->Find("layout")), R"("automatic")");
  const std::string cb = NodeBehind(*drawing, "CB", "QA1", "Bay A/L1");
  ASSERT_FALSE(cb.empty()) << pyjson::Compact(drawing);
  std::string line;  // the junction above the breaker
  for (const auto& e : *drawing->Find("edges")->AsList()) {
    if (e.AsObject()->Find("target")->AsString() == cb)
      line = e.AsObject()->Find("source")->AsString();
  }
  const std::string below = WireFrom(*drawing, cb);
  ASSERT_FALSE(below.empty());

  for (const auto& n : *drawing->Find("nodes")->AsList()) {
    if (n.AsObject()->Find("id")->AsString() != cb) continue;
    n.AsObject()->Find("data")->AsObject()->Set(
        "state_mapping", Decode(R"({"mode": "direct", "source": {"ied_id": ")" + id +
                                R"(", "ref": ")" + pos + R"("}})"));
  }
  drawing->Find("nodes")->AsList()->push_back(Decode(
      R"({"id": "feed", "type": "equipment", "position": {"x": -200, "y": 360},
          "data": {"kind": "INFEED", "label": "Grid"}})"));
  drawing->Find("edges")->AsList()->push_back(Decode(R"({"id": "feed-wire", "source": "feed",
      "target": ")" + line + R"(", "sourceHandle": "east", "targetHandle": "west"})"));
  doc->Set("diagram",
           project::ValidateDiagram(pyjson::Value(drawing), doc->Find("ieds")->AsList()));

  platform::testing::TempFolder tmp;
  auto bus = std::make_shared<WaitingBus>();
  runtime::Coordinator c(
      runsupport::RunOptions(tmp.path(), bus, std::make_shared<StaticProject>(doc)));
  c.Start();
  ASSERT_EQ(c.State(), "running");
  ASSERT_GE(bus->WaitFor("equipment_state", R"("node_id":")" + cb + '"', 0), 0) << bus->Dump();
  ASSERT_GE(bus->WaitFor("energization", R"("feed-wire":"live")", 0), 0) << bus->Dump();
  FlipAndFollow(c, *bus, id, pos, cb, below, 2);
  c.Stop();
  c.Close();
}

}  // namespace
}  // namespace runtime_plant_e2e
