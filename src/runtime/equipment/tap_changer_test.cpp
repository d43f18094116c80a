#include "runtime/equipment/tap_changer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/pyval/pyval.h"

namespace runtime {
namespace {

using pyjson::Value;
using pyval::Obj;

pyjson::ObjectPtr Bind(const char* ied, const char* ref) {
  return Obj({"ied_id", ied, "ref", ref});
}

pyjson::ObjectPtr TapNodeObject(pyjson::ObjectPtr tc) {
  return Obj({"id", "T1", "data",
              Obj({"kind", "TAP_TRANSFORMER", "label", "T1 140/11", "tap_changer", tc})});
}

TEST(TapChangerNodeTest, ReadsTheNode) {
  auto tc = Obj({"command_mode",
                 "spc_pair",
                 "raise_control",
                 Bind("A", "CSWI1.Pos"),
                 "lower_control",
                 Bind("A", "CSWI2.Pos"),
                 "step_control",
                 Bind("B", "TapChg"),
                 "tap_source",
                 Bind("A", "ATCC1.TapPos.valWTr.posVal"),
                 "mode_source",
                 Obj({"ied_id", 5, "ref", "ATCC1.LocRem"}),
                 "voltage_source",
                 pyjson::NewObject(),
                 "auto_value",
                 2.0,
                 "manual_value",
                 1e15,
                 "avr",
                 Obj({"enabled", true, "source_kv", 140})});
  TapNode t = ReadTapNode(*TapNodeObject(tc));
  EXPECT_EQ(t.id, "T1");
  EXPECT_EQ(t.label, "T1 140/11");
  EXPECT_TRUE(t.settings.enabled);
  EXPECT_EQ(t.settings.source_kv, 140);
  EXPECT_EQ(t.commands.mode, "spc_pair");
  EXPECT_EQ(t.commands.raise.ref, "CSWI1.Pos");
  EXPECT_EQ(t.commands.step.ied_id, "B");
  EXPECT_EQ(t.CommandIED(), "A");
  t.commands.mode = "step";
  EXPECT_EQ(t.CommandIED(), "B");
  EXPECT_TRUE(t.tap.Set());
  EXPECT_EQ(t.mode.ied_id, "");  // not text
  EXPECT_FALSE(t.mode.Set());
  EXPECT_FALSE(t.voltage.Set());
  EXPECT_FALSE(t.mode_ctrl.Set());
  EXPECT_EQ(t.auto_value, 2);
  EXPECT_EQ(t.manual_value, 0);  // 1e15 is too large

  std::vector<std::string> rows;
  AddTapChangerRows("T1", pyval::Map(TapNodeObject(tc), "data"),
                    [&](const std::string& id, const Value& m) {
                      rows.push_back(id + " " + pyjson::Compact(m));
                    });
  EXPECT_THAT(
      rows,
      ::testing::ElementsAre(
          R"(T1:tap {"mode":"direct","source":{"ied_id":"A","ref":"ATCC1.TapPos.valWTr.posVal"}})",
          R"(T1:mode {"mode":"direct","source":{"ied_id":5,"ref":"ATCC1.LocRem"}})"));

  auto diagram =
      Obj({"nodes", pyjson::NewList({Value(Obj({"id", "Q1", "data", Obj({"kind", "BREAKER"})})),
                                     Value(TapNodeObject(pyjson::NewObject())), Value(3)})});
  auto nodes = TapNodes(*diagram);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].settings.max_tap, 17);
  EXPECT_EQ(nodes[0].auto_value, 1);
}

TEST(TapChangerNodeTest, PositionAndAutoReadings) {
  struct Pos {
    Value value;
    int64_t tap;
    bool known;
  };
  for (const Pos& c :
       {Pos{9, 9, true}, Pos{-3, -3, true}, Pos{5.0, 5, true}, Pos{5.5, 0, false},
        Pos{1e15, 0, false}, Pos{true, 0, false}, Pos{"9", 0, false}, Pos{Value(), 0, false}}) {
    EXPECT_EQ(TapPosition(c.value), std::make_pair(c.tap, c.known)) << pyjson::Compact(c.value);
  }
  EXPECT_EQ(AutoFromStatus(true, 1), std::make_pair(true, true));
  EXPECT_EQ(AutoFromStatus(false, 1), std::make_pair(false, true));
  EXPECT_EQ(AutoFromStatus(1, 1), std::make_pair(true, true));
  EXPECT_EQ(AutoFromStatus(0, 1), std::make_pair(false, true));
  EXPECT_EQ(AutoFromStatus(2.0, 2), std::make_pair(true, true));
  EXPECT_EQ(AutoFromStatus("auto", 1), std::make_pair(false, false));
  EXPECT_EQ(AutoFromStatus(Value(), 1), std::make_pair(false, false));
}

TEST(TapChangerNodeTest, AvrStatusRows) {
  tapchanger::Settings off;
  tapchanger::Settings on;
  on.enabled = true;
  tapchanger::Decision timing{"", "out_of_band", "timing", 6.0606, 29.05};
  tapchanger::Decision sending{"", "", "sending", 0, 0};
  tapchanger::Decision manual{"", "", "manual", 0, 0};
  EXPECT_EQ(pyjson::Compact(AvrStatus(true, off, "", timing, true, 11.6667)),
            R"({"auto":true,"regulator":false})");
  EXPECT_EQ(pyjson::Compact(AvrStatus(false, on, "real_ied", timing, true, 11.6667)),
            R"({"auto":false,"regulator":true,"state":"blocked","reason":"real_ied"})");
  EXPECT_EQ(
      pyjson::Compact(AvrStatus(true, on, "", timing, true, 11.6667)),
      R"({"auto":true,"regulator":true,"state":"timing","remaining_s":30.0,"deviation_pct":6.1,"lv_kv":11.6667})");
  EXPECT_EQ(
      pyjson::Compact(AvrStatus(true, on, "", sending, true, 11.5208)),
      R"({"auto":true,"regulator":true,"state":"sending","remaining_s":0.0,"deviation_pct":0.0,"lv_kv":11.5208})");
  EXPECT_EQ(
      pyjson::Compact(AvrStatus(false, on, "", manual, false, 0)),
      R"({"auto":false,"regulator":true,"state":"manual","remaining_s":0.0,"deviation_pct":0.0})");
  // Deviations round half away from zero to one decimal.
  tapchanger::Decision low{"", "", "timing", -2.25, 0.2};
  EXPECT_EQ(
      pyjson::Compact(AvrStatus(true, on, "", low, false, 0)),
      R"({"auto":true,"regulator":true,"state":"timing","remaining_s":1.0,"deviation_pct":-2.3})");
}

}  // namespace
}  // namespace runtime

namespace runtime {
namespace {

// Panels and tap changers add their rows to the equipment state rows of a run.
TEST(TapChangerNodeTest, RowsJoinTheEquipmentStateRows) {
  PlantStates::Hooks hooks;
  hooks.live = [] { return false; };
  hooks.read = [](const std::string&, const std::string&) { return Value(); };
  hooks.emit = [](const std::string&, const pyjson::ObjectPtr&) {};
  hooks.now = [] { return 0.0; };
  PlantStates states(hooks);
  states.SetRowAdders(AddPointPanelRows, AddTapChangerRows);
  auto panel = Obj({"id", "P1", "data",
                    Obj({"kind", "POINT_PANEL", "points",
                         pyjson::NewList({Value(Obj({"id", "s1", "type", "status", "source",
                                                     Bind("A", "GGIO1.Ind1.stVal")}))})})});
  auto tap = TapNodeObject(Obj({"voltage_source", Bind("A", "MMXU1.PhV.mag.f")}));
  states.Reset(Obj({"nodes", pyjson::NewList({Value(panel), Value(tap)})}));
  EXPECT_THAT(states.Rows(), ::testing::ElementsAre("P1:s1", "T1:lv"));
}

}  // namespace
}  // namespace runtime
