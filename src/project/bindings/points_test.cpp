/*
 * Checks the point panel rules on two levels: what the panel and its kind allow, and what a single
 * point allows. Small builders assemble the JSON text, a point from its defaults plus overrides
 * and a panel around its points, so a row shows just what differs from a plain point.
 * CheckPointPanel is the sole entry used, so every point rule is reached through a panel with a
 * known IED. The last test replaces the fixture's IEDs with an imported one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "project/bindings/bindings.h"
#include "project/bindings/test_util.h"
#include "scl/import.h"
#include "scl/test_util.h"

namespace project {
namespace {

using testing::BindingsTest;
using testing::Data;
using testing::kBay1;
using testing::kBay2;
using testing::Merged;
using testing::Refusal;

// A point row as the contract leaves it, with `more` (JSON members) replacing its defaults.
std::string Point(const std::string& type, const std::string& more = "",
                  const std::string& id = "p1") {
  // The defaults satisfy the display rules of every point type: scale 1, offset 0, decimals 2, no
  // unit, not pinned and no healthy value. A row is therefore refused only for what it overrides,
  // or for the signal or control it lacks. Merged is needed because a row may name a key that is
  // already there, such as "source".
  return Merged(R"({"id": ")" + id + R"(", "label": "Breaker 1", "group": "", "type": ")" + type +
                    R"(", "source": null, "control": null, "unit": "", "scale": 1.0, )" +
                    R"("offset": 0.0, "decimals": 2, "pinned": false, "healthy": null})",
                more);
}
// Gives a member with its key, not an object, so that it can be passed as overrides and extended
// with further members after a comma.
std::string Source(const std::string& ref, const std::string& ied = kBay1) {
  return R"("source": )" + testing::Sig(ref, ied);
}
// The default IED is the one Panel uses too, so a row has to ask for kBay2 to get a point that
// leaves its panel.
std::string Control(const std::string& ref, const std::string& ied = kBay1) {
  return R"("control": )" + testing::Ctl(ref, ied);
}
// Takes the points as text, joined by commas when there are several. An empty text gives an empty
// list, and a bare 5 gives an element that is no object.
std::string Panel(const std::string& points, const std::string& ied = kBay1) {
  return R"({"ied_id": ")" + ied + R"(", "points": [)" + points + "]}";
}

// Has to match the label in Point, because the check builds its prefix from that label.
constexpr std::string_view kP = "Point \"Breaker 1\"";

// Covers the rules above the single point: the panel's IED, the uniqueness of ids, and which kinds
// may hold an IED or points.
TEST_F(BindingsTest, PointPanelRules) {
  // A point that passes every rule, so where it appears in a refused row the panel or the kind
  // must be the cause.
  const std::string ok = Point("double", Source("LD0/XCBR1.Pos.stVal"));
  struct Case {
    std::string kind;
    std::string data;
    std::string error;
  };
  // The duplicate row pairs a good point with a command that has no control and the same id. It
  // expects the id message, so ids are compared before the second point is judged. An unknown IED
  // is refused even with an empty list. For the kind "IED" the id "x" is never looked up, while a
  // CB is refused for that id alone and passes when both values are null.
  const std::vector<Case> cases = {
      {"POINT_PANEL", Panel(ok), ""},
      {"POINT_PANEL", R"({"points": []})", ""},
      {"POINT_PANEL", R"({"points": [)" + ok + "]}",
       "Choose the IED of this point panel before adding points"},
      {"POINT_PANEL", Panel("", testing::HexID(9)),
       "A point panel references an unknown IED. Choose another IED or import it again"},
      {"POINT_PANEL", R"({"state_mapping": {"mode": "direct"}})",
       "A point panel uses its own points instead of a single state mapping"},
      {"POINT_PANEL", Panel(ok + "," + Point("command", "", "p1")),
       "Point identifiers must be unique inside a point panel"},
      // A list element that is not an object is a point without keys.
      {"POINT_PANEL", Panel("5"),
       "Point \"\" is not a value point, so it cannot have a unit, scale, offset or decimals"},
      {"IED", R"({"ied_id": "x", "points": []})", ""},
      {"IED", Panel(ok), "An IED component has no points. Add a point panel for points"},
      {"CB", R"({"ied_id": "x", "points": []})", "Only a point panel accepts an IED and points"},
      {"CB", R"({"points": [)" + ok + "]}", "Only a point panel accepts an IED and points"},
      {"CB", R"({"ied_id": null, "points": null})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.data);
    // The parsed data must outlive the call, because the check receives a reference to it.
    ObjectPtr data = Data(c.data);
    EXPECT_EQ(Refusal([&] { CheckPointPanel(*data, c.kind, lookup_); }), c.error);
  }
}

// Covers the rules of a single point, each row being the only point of a panel on kBay1.
TEST_F(BindingsTest, PointRules) {
  const std::string p(kP);
  // No kind is stored, since every row runs as a POINT_PANEL.
  struct Case {
    std::string point;
    std::string error;
  };
  // Several rows pin an order. The kBay2 status point also has a signal of the wrong type, yet the
  // foreign IED is reported. The status point with a control has no signal either, yet the surplus
  // control is named first. The report_ref of 7 passes the point's own lookup and fails in
  // BindingSignal, so its message carries no point prefix. Among the healthy values, 2.0 passes as
  // a whole number while 2.5 and 4 do not, and a status refuses the number 1. A command refuses
  // even false, because only null means that no healthy value is set.
  const std::vector<Case> cases = {
      // Signals of each point type.
      {Point("status", Source("LD0/GGIO1.Ind1.stVal")), ""},
      {Point("status", Source("LD0/XCBR1.Pos.stVal")),
       p + " is a status point and needs an on/off (Boolean) signal, but LD0/XCBR1.Pos.stVal is "
           "Dbpos. Choose a single-point status such as stVal of an SPS, or use another point "
           "type"},
      {Point("double", Source("LD0/GGIO1.Ind1.stVal")),
       p + " is a double point and needs a position (Dbpos) signal, but LD0/GGIO1.Ind1.stVal is "
           "BOOLEAN. Choose a double-point status such as stVal of a DPS, or use another point "
           "type"},
      {Point("value", Source("LD0/MMXU1.PhV.mag.f")), ""},
      {Point("value", Source("LD0/GGIO1.Cnt.stVal")), ""},
      {Point("value", Source("LD0/GGIO1.AnIn.stVal")),
       p + " is a value point and needs a measured number (MX) or a whole-number status (ST), but "
           "LD0/GGIO1.AnIn.stVal is FLOAT32 (ST). Choose a measured value such as mag.f or a "
           "position such as valWTr.posVal"},
      // Where the signal comes from.
      {Point("status"), p + " needs a signal. Add the point again from the IED's signal list"},
      {Point("status", Source("LD0/XCBR1.Pos.stVal", kBay2)),
       p + " reads from another IED. A point panel holds the points of one IED; make another "
           "panel for the other IED"},
      {Point("status", Source("LD0/GGIO1.Nope")),
       p + " uses a signal this IED does not have: LD0/GGIO1.Nope. Remove the point or import "
           "the IED again"},
      {Point("double", R"("source": {"ied_id": ")" + kBay1 +
                           R"(", "ref": "LD0/XCBR1.Pos.stVal", "report_ref": 7})"),
       "Report reference must be text or null"},
      {Point("status", Control("LD0/GGIO1.SPCSO1")),
       p + " is not a command, so it uses a signal and no control"},
      // Commands.
      {Point("command", Control("LD0/GGIO1.SPCSO1")), ""},
      {Point("command", Control("LD0/GGIO1.INC1")), ""},
      {Point("command", Control("LD0/GGIO1.APC1") + R"(, "unit": "kV")"), ""},
      {Point("command", Control("LD0/GGIO1.SPCSO1") + R"(, "unit": "kV")"),
       p + " is a SPC command, so it cannot have a unit. Only a set point (APC) shows one"},
      {Point("command", Source("LD0/GGIO1.Ind1.stVal")),
       p + " is a command, so it uses a control and no signal"},
      {Point("command"),
       p + " is a command and needs a control. Add it again from the IED's control list"},
      {Point("command", Control("LD0/GGIO1.SPCSO1", kBay2)),
       p + " sends to another IED. A point panel holds the points of one IED; make another panel "
           "for the other IED"},
      {Point("command", Control("LD0/GGIO1.Nope")),
       p + " uses a control this IED does not have: LD0/GGIO1.Nope. Remove the point or import "
           "the IED again"},
      {Point("command", Control("LD0/GGIO1.Odd")),
       p + " needs a single (SPC), double (DPC), integer (INC), list (ENC), set-point (APC) or "
           "raise/lower (BAC, BSC, ISC) command control, but LD0/GGIO1.Odd is XYZ"},
      // Display settings.
      {Point("value", Source("LD0/MMXU1.PhV.mag.f") +
                          R"(, "unit": "kV", "offset": 3, "decimals": 0, "pinned": true)"),
       ""},
      {Point("value", Source("LD0/MMXU1.PhV.mag.f") + R"(, "scale": 0)"),
       p + " has scale 0, so its shown value could never change. Use a scale such as 1 or 0.001"},
      {Point("status", Source("LD0/GGIO1.Ind1.stVal") + R"(, "decimals": 3)"),
       p + " is not a value point, so it cannot have a unit, scale, offset or decimals"},
      {Point("status", Source("LD0/GGIO1.Ind1.stVal") + R"(, "unit": "A")"),
       p + " is not a value point, so it cannot have a unit, scale, offset or decimals"},
      {Point("double", Source("LD0/XCBR1.Pos.stVal") + R"(, "pinned": true)"),
       p + " is not a value point, so it cannot be pinned to the card"},
      // Health values.
      {Point("double", Source("LD0/XCBR1.Pos.stVal") + R"(, "healthy": 2)"), ""},
      {Point("double", Source("LD0/XCBR1.Pos.stVal") + R"(, "healthy": 2.0)"), ""},
      {Point("double", Source("LD0/XCBR1.Pos.stVal") + R"(, "healthy": 2.5)"),
       p + " is a double point, so its healthy value is 0 (intermediate), 1 (open), 2 (closed) or "
           "3 (bad)"},
      {Point("double", Source("LD0/XCBR1.Pos.stVal") + R"(, "healthy": 4)"),
       p + " is a double point, so its healthy value is 0 (intermediate), 1 (open), 2 (closed) or "
           "3 (bad)"},
      {Point("status", Source("LD0/GGIO1.Ind1.stVal") + R"(, "healthy": true)"), ""},
      {Point("status", Source("LD0/GGIO1.Ind1.stVal") + R"(, "healthy": 1)"),
       p + " is a status point, so its healthy value is on (true) or off (false)"},
      {Point("value", Source("LD0/MMXU1.PhV.mag.f") + R"(, "healthy": 11.5)"), ""},
      {Point("value", Source("LD0/MMXU1.PhV.mag.f") + R"(, "healthy": false)"),
       p + " is a value point, so its healthy value is a number"},
      {Point("command", Control("LD0/GGIO1.SPCSO1") + R"(, "healthy": false)"),
       p + " is a command, so it cannot have a healthy value"},
  };
  for (const Case& c : cases) {
    // The panel around the point is the same in every row, so the point's text is enough to
    // identify a failure.
    SCOPED_TRACE(c.point);
    ObjectPtr data = Data(Panel(c.point));
    EXPECT_EQ(Refusal([&] { CheckPointPanel(*data, "POINT_PANEL", lookup_); }), c.error);
  }
}

// A panel over an imported IED: its status signal, its single command and its integer command,
// which only the extended controls read from its SCL source hold.
TEST(PointPanel, ImportedIED) {
  // This importer is built with a fake validator, so the test does not depend on a real one.
  const scl::Importer importer(std::make_shared<scl::testing::FakeValidator>());
  auto ieds = importer.Import(testing::CommandsSCL(), "p1.scd", scl::Selection{true, {}});
  // Stops the test before the first element is read if the import gave nothing.
  ASSERT_EQ(ieds.size(), 1u);
  // Builds its own lookup with just the imported IED, because the fixture's IEDs carry
  // hand-written controls and would not exercise the SCL source.
  Lookup lookup(pyjson::NewList({Value(ieds[0])}));
  // The import sets the id, so it is read back here and used for the panel as well as for each
  // binding. If they differed, the points would be refused as belonging to another IED.
  const std::string id = Text(*ieds[0], "id");
  // Each point gets its own id, since the default "p1" on all three would end in the duplicate
  // message. The three refs take the three ways to resolve: the signal list, the IED's own
  // controls and the extended controls.
  ObjectPtr data = Data(Panel(Point("status", Source("P1CTRL/GGIO1.Ind1.stVal", id), "s") + "," +
                                  Point("command", Control("P1CTRL/GGIO1.SPCSO1", id), "c1") + "," +
                                  Point("command", Control("P1CTRL/GGIO1.Cnt", id), "c2"),
                              id));
  EXPECT_EQ(Refusal([&] { CheckPointPanel(*data, "POINT_PANEL", lookup); }), "");
  // The same integer command with a unit. The refusal must name INC, which shows that the class
  // comes from the extended control and that the point got as far as the unit rule, the last one
  // for a command.
  ObjectPtr with_unit =
      Data(Panel(Point("command", Control("P1CTRL/GGIO1.Cnt", id) + R"(, "unit": "A")"), id));
  EXPECT_EQ(Refusal([&] { CheckPointPanel(*with_unit, "POINT_PANEL", lookup); }),
            std::string(kP) + " is a INC command, so it cannot have a unit. Only a set point " +
                "(APC) shows one");
}

}  // namespace
}  // namespace project
