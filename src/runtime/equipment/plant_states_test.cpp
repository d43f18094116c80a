#include "runtime/equipment/plant_states.h"

#include <gtest/gtest.h>

#include <map>

#include "runtime/plant/test_fixture.h"

namespace runtime {
namespace {

using plant::Fixture;
using pyjson::Value;

// Rows over a hand-filled point table, a live flag and a hand-moved clock; events recorded as
// "name payload".
struct Harness {
  std::map<std::string, Value> points;  // "ied/ref"
  bool live = true;
  double now = 100;
  std::vector<std::string> events;
  PlantStates states{Hooks()};

  PlantStates::Hooks Hooks() {
    PlantStates::Hooks h;
    h.live = [this] { return live; };
    h.read = [this](const std::string& ied, const std::string& ref) {
      auto it = points.find(ied + "/" + ref);
      return it == points.end() ? Value() : it->second;
    };
    h.emit = [this](const std::string& name, const pyjson::ObjectPtr& payload) {
      events.push_back(name + " " + pyjson::Compact(Value(payload)));
    };
    h.now = [this] { return now; };
    h.point_panel_rows = [](const std::string& id, const pyjson::ObjectPtr& data,
                            const PlantStates::RowAdder& add) {
      for (const auto& p : *data->Find("points")->AsList()) {
        add(id + ":" + p.AsObject()->Find("id")->AsString(),
            pyjson::Decode(R"({"mode":"direct","source":)" +
                           pyjson::Compact(p.AsObject()->Get("source").value()) + "}"));
      }
    };
    return h;
  }

  std::vector<std::string> Take() { return std::exchange(events, {}); }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : Take()) out.push_back(e.substr(0, e.find(' ')));
    return out;
  }
};

using Names = std::vector<std::string>;

TEST(PlantStatesTest, RowsAndIndex) {
  Harness h;
  h.states.Reset(Fixture("rows.json"));
  EXPECT_EQ(h.states.Rows(), (Names{"cb1", "ds1", "rel:trip", "ml:u", "pp:p1"}));
  // The IED is not running: every row null, published at PublishAll all the same.
  h.states.PublishAll();
  auto events = h.Take();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0], R"(equipment_state {"node_id":"cb1","value":null})");
  EXPECT_EQ(events[5].substr(0, 13), "energization ");
  EXPECT_NE(events[5].find(R"("j":["maybe_live"])"), std::string::npos) << events[5];
}

TEST(PlantStatesTest, PublishChangedOnlyWhenTheStateChanges) {
  Harness h;
  h.states.Reset(Fixture("rows.json"));
  h.points["I/DS.open"] = true;
  h.points["I/DS.closed"] = false;
  h.points["I/CB.stVal"] = 1;
  h.states.PublishAll();
  h.Take();

  // Two rows read CB.stVal: both are republished, then the changed energisation.
  h.points["I/CB.stVal"] = 2;
  h.states.PublishChanged({{"I", "CB.stVal"}});
  auto events = h.Take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], R"(equipment_state {"node_id":"cb1","value":2})");
  EXPECT_EQ(events[1], R"(equipment_state {"node_id":"rel:trip","value":2})");
  EXPECT_EQ(events[2].substr(0, 13), "energization ");

  // 2.0 equals 2: nothing.
  h.points["I/CB.stVal"] = 2.0;
  h.states.PublishChanged({{"I", "CB.stVal"}});
  EXPECT_TRUE(h.Take().empty());

  // A contact change that keeps the double-point value (null stays null): nothing.
  h.points["I/DS.open"] = Value();
  h.states.PublishChanged({{"I", "DS.open"}});
  EXPECT_EQ(h.Names(), (Names{"equipment_state"}));
  h.points["I/DS.open"] = 5;
  h.states.PublishChanged({{"I", "DS.open"}, {"I", "DS.closed"}});
  EXPECT_TRUE(h.Take().empty());

  // Points that no row reads: nothing, not even the energisation.
  h.points["I/CB.stVal"] = 1;
  h.states.PublishChanged({{"I", "Other"}, {"K", "CB.stVal"}});
  EXPECT_TRUE(h.Take().empty());

  // PublishNode forces the row, then sends the plan only when it changed (here it did, through
  // the breaker change that no publication had reported).
  h.states.PublishNode("ml:u");
  EXPECT_EQ(h.Names(), (Names{"equipment_state", "energization"}));
  h.states.PublishNode("ml:u");
  EXPECT_EQ(h.Names(), (Names{"equipment_state"}));
  h.states.PublishNode("nobody");
  EXPECT_TRUE(h.Take().empty());
}

TEST(PlantStatesTest, ObserveAgainstTheLastPlan) {
  Harness h;
  h.states.Reset(Fixture("rows.json"));
  pyjson::ObjectPtr ds1;
  const auto diagram = Fixture("rows.json");
  for (const auto& n : *diagram->Find("nodes")->AsList()) {
    if (n.AsObject()->Find("id")->AsString() == "ds1") ds1 = n.AsObject();
  }
  ASSERT_TRUE(ds1);
  // Nothing published yet: no hint.
  h.states.Observe(*ds1, "close", "An external client");
  EXPECT_TRUE(h.Take().empty());

  h.points["I/CB.stVal"] = 2;
  h.states.PublishAll();
  h.Take();
  h.states.Observe(*ds1, "close", "An external client");
  auto events = h.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0],
            R"(interlock_hint_observed {"node_id":"ds1","action":"close","origin":"An external )"
            R"(client","code":"load","message":"An external client closed Q1. Open Q0 first: a )"
            R"(disconnector must not switch load current. A real station's interlocking would )"
            R"(usually stop this."})");
  h.states.Observe(*ds1, "press", "An external client");
  EXPECT_TRUE(h.Take().empty());

  // The own mark mutes the first observation within 20 s only.
  h.states.MarkOwn("ds1");
  h.now += 19.5;
  h.states.Observe(*ds1, "open", "An external client");
  EXPECT_TRUE(h.Take().empty());
  h.states.Observe(*ds1, "open", "An external client");
  EXPECT_EQ(h.Names(), (Names{"interlock_hint_observed"}));
  // An expired mark is consumed without muting.
  h.states.MarkOwn("ds1");
  h.now += 20.5;
  h.states.Observe(*ds1, "open", "An external client");
  EXPECT_EQ(h.Names(), (Names{"interlock_hint_observed"}));
}

TEST(PlantStatesTest, EquipmentStatesByRunState) {
  Harness h;
  h.states.Reset(Fixture("rows.json"));
  h.live = false;
  auto [rows, plan] = h.states.EquipmentStates();
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(pyjson::Compact(Value(plan)), R"({"nodes":{},"edges":{},"hints":{}})");
  h.states.PublishAll();
  EXPECT_EQ(h.Take().size(), 5u);  // rows only: no plan while stopped

  h.live = true;
  h.points["J/U.mag"] = 10.5;
  auto [live_rows, live_plan] = h.states.EquipmentStates();
  ASSERT_EQ(live_rows->size(), 5u);
  EXPECT_EQ(pyjson::Compact((*live_rows)[3]), R"({"node_id":"ml:u","value":10.5})");
  EXPECT_EQ(live_plan->Keys(), (Names{"nodes", "edges", "hints"}));
}

}  // namespace
}  // namespace runtime
