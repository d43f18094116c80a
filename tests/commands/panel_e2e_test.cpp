// A point panel of a running simulated IED, end to end: its writes through the sample writer
// into the real tavrin_ied and its commands through the real tavrin_control.
#include <gtest/gtest.h>

#include "run_support.h"
#include "runtime/coordinator.h"

namespace {

using pyjson::Value;

// One panel goes through its whole life: refused while stopped, then points set and reset, then
// commands selected, sent and cancelled. The steps build on one another, and the event counts at
// the end add up all of them, so a request added anywhere changes those counts.
TEST(PointPanelE2E, SetHealthySelectSendCancel) {
  platform::testing::TempFolder tmp;
  pyjson::ObjectPtr ied = runsupport::ImportFixture("simpleIO_control_tests.cid", 'd').at(0);
  ied->Set("ip", "127.79.0.2").Set("port", runsupport::FreePort());
  const std::string id = ied->Find("id")->AsString();
  const std::string sbo = runsupport::ControlRef(*ied, "GGIO1.SPCSO2");  // sbo-normal
  const std::string direct = runsupport::ControlRef(*ied, "GGIO1.SPCSO1");
  ASSERT_FALSE(sbo.empty());
  // Six is the length of "SPCSO1"; cutting it leaves the prefix that the indication and the
  // measured value share.
  const std::string ggio = direct.substr(0, direct.size() - 6);  // ".../GGIO1."
  // Only the status and value rows carry a healthy value, false and 12.5; the two command rows
  // have none.
  auto diagram = pyjson::Decode(R"({"nodes":[{"id":"panel","data":{"kind":"POINT_PANEL",
    "ied_id":")" + id + R"(","points":[
    {"id":"s1","label":"Alarm","type":"status","source":{"ied_id":")" + id + R"(","ref":")" +
                                ggio + R"(Ind1.stVal"},"healthy":false},
    {"id":"v1","label":"Load","type":"value","source":{"ied_id":")" + id + R"(","ref":")" +
                                ggio + R"(AnIn1.mag.f"},"healthy":12.5},
    {"id":"c1","label":"Select cmd","type":"command","control":{"ied_id":")" + id +
                                R"(","ref":")" + sbo + R"("}},
    {"id":"c2","label":"Direct cmd","type":"command","control":{"ied_id":")" + id +
                                R"(","ref":")" + direct + R"("}}]}}]})");
  auto bus = std::make_shared<runsupport::EventBus>();
  runtime::Coordinator c(runsupport::RunOptions(
      tmp.path(), bus,
      std::make_shared<runsupport::StaticProject>(runsupport::ProjectDoc({ied}, diagram))));
  // A null row becomes a null Value, which addresses the panel as a whole, as "healthy" does. The
  // value is null too unless the action needs one.
  auto request = [&](const char* action, const char* row, Value value = Value()) {
    return c.EquipmentTest("panel", Value(action), value, row ? Value(row) : Value());
  };
  try {
    request("healthy", nullptr);
    // Reached only if the request did not throw, so a missing refusal fails the test instead of
    // passing unnoticed.
    ADD_FAILURE() << "a stopped run took a panel request";
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.message(), "Run the IEDs to change points. Press Run, then try again.");
  }

  c.Start();
  ASSERT_EQ(c.IedState(id).first, "running");
  // Set and healthy write into the simulator and answer with what it holds.
  auto set = request("set", "s1", true);
  EXPECT_EQ(pyjson::Compact(*set->Find("value")), "true");
  EXPECT_EQ(pyjson::Compact(*c.ReadNative(id, ggio + "Ind1.stVal")), "true");
  auto healthy = request("healthy", nullptr);
  // Two of the four rows are applied: s1 and v1.
  EXPECT_EQ(healthy->Find("applied")->AsInt(), 2) << pyjson::Compact(healthy);
  EXPECT_EQ(pyjson::Compact(*c.ReadNative(id, ggio + "Ind1.stVal")), "false");
  EXPECT_EQ(pyjson::Compact(*c.ReadNative(id, ggio + "AnIn1.mag.f")), "12.5");

  // An sbo-normal command: selected, operated with the selected value, then selected and
  // cancelled.
  auto selected = request("select", "c1", true);
  EXPECT_EQ(selected->Find("model")->AsString(), "sbo-normal");
  EXPECT_GT(selected->Find("expires_ms")->AsInt(), 0);
  // Uses up the selection made above, so the cancel test needs a select of its own.
  auto sent = request("send", "c1", true);
  EXPECT_TRUE(sent->Find("command")->AsObject()->Find("ok")->AsBool()) << pyjson::Compact(sent);
  EXPECT_EQ(pyjson::Compact(*c.ReadNative(id, sbo + ".stVal")), "true");
  request("select", "c1", false);
  EXPECT_TRUE(request("cancel", "c1")->Find("cancelled")->AsBool());
  // The first cancel removed the selection. A second one answers false and does not throw, nor
  // does it count as a failure below.
  EXPECT_FALSE(request("cancel", "c1")->Find("cancelled")->AsBool());
  // A direct command without a selection goes through the command client's Boolean operate.
  sent = request("send", "c2", true);
  EXPECT_TRUE(sent->Find("command")->AsObject()->Find("ok")->AsBool()) << pyjson::Compact(sent);

  // The four are one set, one healthy and two sends. The request refused before Start is not among
  // them, and selects and cancels are counted under their own events.
  EXPECT_EQ(bus->Count("point_panel_requested"), 4u) << bus->Dump();
  EXPECT_EQ(bus->Count("point_panel_applied"), 4u);
  EXPECT_EQ(bus->Count("point_panel_failed"), 0u);
  EXPECT_EQ(bus->Count("point_panel_selected"), 2u);
  // Of the two cancels only the one that found a selection is reported.
  EXPECT_EQ(bus->Count("point_panel_select_cancelled"), 1u);
  c.Stop();
  c.Close();
}

}  // namespace
