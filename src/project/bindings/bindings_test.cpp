/*
 * Drives the binding checks through tables of equipment data written as JSON text, each row paired
 * with the message the check must refuse it with, or an empty text when it must pass. Each row is
 * parsed, handed to one check inside a lambda, and Refusal turns the outcome into a text to
 * compare. The IEDs and their signals come from the fixture's lookup_, which the rows address by
 * IED id and ref. Several rows break two rules at once, so the tables also pin which rule is
 * judged first. The last test leaves the fixture and reads extended controls from imported SCL
 * text.
 */
#include "project/bindings/bindings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "project/bindings/test_util.h"
#include "scl/import.h"
#include "scl/test_util.h"

namespace project {
namespace {

using testing::BindingsTest;
using testing::Ctl;
using testing::Data;
using testing::kBay1;
using testing::kBay2;
using testing::Refusal;
using testing::Sig;

// The source is pasted in as raw JSON, so it must be a whole object text such as Sig returns, not
// a bare ref.
std::string Direct(const std::string& source) {
  return R"({"mode": "direct", "source": )" + source + "}";
}

// The message is compared as a whole, so rewording a refusal in a check means changing the rows
// that expect it.
struct Case {
  std::string kind;
  std::string data;   // the equipment data, a JSON object text
  std::string error;  // empty: passes
};

// Covers the order of resolution: the IED first, then the signal inside it, then the report
// reference. An empty object therefore fails on the IED although its ref is missing too.
TEST_F(BindingsTest, BindingSignal) {
  // The report rows turn on truthiness. An empty report_ref counts as none and passes, while the
  // number 5 is truthy, reaches the report rule and fails there on its type. In the last row both
  // the signal and the report exist, and only the membership is wrong.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Sig("LD0/XCBR1.Pos.stVal"), ""},
      {Sig("LD0/XCBR1.Pos.stVal", testing::HexID(9)), "A signal binding references an unknown IED"},
      {"{}", "A signal binding references an unknown IED"},
      {Sig("LD0/XCBR1.Missing"), "A signal binding references an unknown signal"},
      {Sig("LD0/XCBR1.Pos.stVal", kBay1, R"("LD0/LLN0.RP.urcb01")"), ""},
      {Sig("LD0/XCBR1.Pos.stVal", kBay1, R"("")"), ""},
      {Sig("LD0/XCBR1.Pos.stVal", kBay1, "5"), "Report reference must be text or null"},
      {Sig("LD0/XCBR1.Pos.stVal", kBay1, R"("LD0/LLN0.RP.nope")"), "Unknown report reference"},
      {Sig("LD0/GGIO1.Ind1.stVal", kBay1, R"("LD0/LLN0.RP.urcb01")"),
       "Selected signal is not a member of the chosen report"},
  };
  for (const auto& [binding, error] : cases) {
    SCOPED_TRACE(binding);
    // The check gets a raw pointer, so b has to stay alive until the comparison below is done.
    ObjectPtr b = Data(binding);
    EXPECT_EQ(Refusal([&] { BindingSignal(b.get(), lookup_); }), error);
  }
  // A null binding cannot be written as a table row, because each row is parsed into an object. It
  // must give the same message as an unknown IED instead of being dereferenced.
  EXPECT_EQ(Refusal([&] { BindingSignal(nullptr, lookup_); }),
            "A signal binding references an unknown IED");
  // The table looks only at errors. This also proves that the returned object is the signal asked
  // for, by reading its kind.
  ObjectPtr b = Data(Sig("LD0/GGIO1.Cnt.stVal"));
  EXPECT_EQ(Text(BindingSignal(b.get(), lookup_), "kind"), "INT32");
}

// Covers which mapping modes and signal types each equipment kind takes, and in which order the
// rules of one mapping apply.
TEST_F(BindingsTest, ValidateState) {
  const std::string pos = Sig("LD0/XCBR1.Pos.stVal");
  const std::string ind1 = Sig("LD0/GGIO1.Ind1.stVal");
  const std::string ind2 = Sig("LD0/GGIO1.Ind2.stVal");
  auto mapping = [](const std::string& m) { return R"({"state_mapping": )" + m + "}"; };
  // Both contacts are whole binding objects, so a row can vary the IED of one contact as well as
  // its ref.
  auto contacts = [](const std::string& open, const std::string& closed) {
    return R"({"state_mapping": {"mode": "contacts_to_dbpos", "open": )" + open +
           R"(, "closed": )" + closed + "}}";
  };
  // Some rows fix the order of rules. Two contacts with the same missing ref are refused for being
  // the same, so that comparison runs before any lookup. The same ref on two IEDs counts as
  // different and fails only later, because Pos.stVal is no BOOLEAN. A SOURCE with a missing
  // signal reports the lookup error, not the numeric MX one. VT takes a text signal in direct
  // mode, while CT is refused for the constructed double-point mode itself.
  const std::vector<Case> cases = {
      {"CB", "{}", ""},
      {"CB", R"({"state_mapping": {}})", ""},  // an empty mapping is not judged
      {"CB", mapping(Direct(pos)), ""},
      {"CB", mapping(Direct(ind1)), "State mapping requires a Dbpos signal"},
      {"DS", mapping(R"({"mode": "single_to_dbpos", "source": )" + ind1 + "}"), ""},
      {"ES", mapping(R"({"mode": "single_to_dbpos", "source": )" + pos + "}"),
       "State mapping requires a BOOLEAN signal"},
      {"CB", mapping(Direct(Sig("LD0/XCBR1.Pos.cf"))),
       "State mapping requires a runtime-editable status signal"},
      {"DOUBLE_BUTTON", mapping(Direct(Sig("LD0/XCBR1.Pos.ro"))),
       "State mapping requires a runtime-editable status signal"},
      {"CB", contacts(ind1, ind2), ""},
      {"CB", contacts(Sig("LD0/Nope"), Sig("LD0/Nope")),
       "Open and closed contacts must be different signals"},
      {"CB", contacts(Sig("LD0/XCBR1.Pos.stVal"), Sig("LD0/XCBR1.Pos.stVal", kBay2)),
       "State mapping requires a BOOLEAN signal"},
      {"CB", contacts(ind1, pos), "State mapping requires a BOOLEAN signal"},
      {"JUNCTION", mapping(Direct(pos)),
       "A junction is a drawing point and does not accept a state mapping"},
      {"INFEED", mapping(Direct(pos)),
       "An infeed is a drawing point and does not accept a state mapping"},
      {"RELAY", mapping(Direct(pos)),
       "A relay uses named status entries instead of a single state mapping"},
      {"MEASUREMENT_LIST", mapping(Direct(pos)),
       "A measurement list uses its own measurement rows instead of a single state mapping"},
      {"TRIP_RELAY", mapping(Direct(ind1)), ""},
      {"TRIP_RELAY", mapping(R"({"mode": "single_to_dbpos", "source": )" + ind1 + "}"),
       "Trip relay state requires one Boolean signal"},
      {"PUSH_BUTTON", R"({"push_mode": "latching_status", "state_mapping": )" + Direct(ind1) + "}",
       ""},
      {"PUSH_BUTTON", R"({"push_mode": "self_resetting", "state_mapping": )" + Direct(pos) + "}",
       "State mapping requires a BOOLEAN signal"},
      {"PUSH_BUTTON", R"({"push_mode": "spc_momentary", "state_mapping": )" + Direct(ind1) + "}",
       "Only a latching or self-resetting push button accepts one Boolean state signal"},
      {"SOURCE", mapping(Direct(Sig("LD0/MMXU1.PhV.mag.f"))), ""},
      {"SOURCE", mapping(Direct(Sig("LD0/GGIO1.Cnt.stVal"))),
       "Analog source requires one numeric MX signal"},
      {"SOURCE", mapping(R"({"mode": "single_to_dbpos", "source": )" + ind1 + "}"),
       "Analog source requires one numeric MX signal"},
      {"SOURCE", mapping(Direct(Sig("LD0/Nope"))), "A signal binding references an unknown signal"},
      {"VT", mapping(Direct(Sig("LD0/GGIO1.Txt.stVal"))), ""},
      {"CT", mapping(R"({"mode": "single_to_dbpos", "source": )" + ind1 + "}"),
       "Constructed double-point state is only valid for CB, DS or ES equipment"},
  };
  for (const Case& c : cases) {
    // Many rows expect the same message, so the kind and the data are traced to tell which row
    // failed.
    SCOPED_TRACE(c.kind + " " + c.data);
    ObjectPtr data = Data(c.data);
    EXPECT_EQ(Refusal([&] { ValidateState(*data, c.kind, lookup_); }), c.error);
  }
}

// Covers who may carry a control binding, then whether the control exists, then its class.
TEST_F(BindingsTest, ValidateControl) {
  // A push_mode is written for every kind, empty by default. The CB and TRIP_RELAY rows pass with
  // that empty text, so the mode matters only to a push button.
  auto bound = [](const std::string& ctl, const std::string& push = "") {
    return R"({"push_mode": ")" + push + R"(", "control_binding": )" + ctl + "}";
  };
  const std::string dpc = Ctl("LD0/CSWI1.Pos"), spc = Ctl("LD0/GGIO1.SPCSO1");
  // A null binding counts as none, so CT passes with it although VT is refused for a real one. The
  // latching push button is refused for its mode even though its control has the right class.
  // LD0/ATCC1.TapChg must be reported as unknown rather than as a control of the wrong class.
  const std::vector<Case> cases = {
      {"CT", R"({"control_binding": null})", ""},
      {"CB", bound(dpc), ""},
      {"DOUBLE_BUTTON", bound(dpc), ""},
      {"TRIP_RELAY", bound(spc), ""},
      {"PUSH_BUTTON", bound(spc, "spc_momentary"), ""},
      {"JUNCTION", bound(dpc),
       "A junction is a drawing point and does not accept a control binding"},
      {"INFEED", bound(dpc), "An infeed is a drawing point and does not accept a control binding"},
      {"VT", bound(dpc), "This equipment type does not accept a control binding"},
      {"PUSH_BUTTON", bound(spc, "latching_status"),
       "Only a momentary command push button accepts a command binding"},
      {"CB", bound(Ctl("LD0/CSWI1.Pos", testing::HexID(9))),
       "Equipment references an unknown control"},
      {"DS", bound(Ctl("LD0/ATCC1.TapChg")), "Equipment references an unknown control"},
      {"ES", bound(spc), "ES equipment requires a DPC control"},
      {"TRIP_RELAY", bound(dpc), "TRIP_RELAY equipment requires a SPC control"},
      {"DOUBLE_BUTTON", bound(spc), "A two-way button's double command requires a DPC control"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.data);
    ObjectPtr data = Data(c.data);
    EXPECT_EQ(Refusal([&] { ValidateControl(*data, c.kind, lookup_); }), c.error);
  }
}

// Covers two checks that differ in what counts as present: command options are judged by a
// non-null value, the button keys by the key alone.
TEST_F(BindingsTest, CommandOptionsAndTwoWayButtons) {
  const std::string options =
      "Only a breaker, disconnector or earth switch remembers command options";
  const std::string labels = "Only a two-way button has Off and On labels";
  const std::string commands = "Only a two-way button has an Off and an On command";
  // Null options pass on a VT, but an empty object is already refused, so the check must test for
  // null and not for truthiness.
  const std::vector<Case> options_cases = {
      {"CB", R"({"command_options": {"sbo": true}})", ""},
      {"VT", R"({"command_options": null})", ""},
      {"VT", R"({"command_options": {}})", options},
      {"DOUBLE_BUTTON", R"({"command_options": {}})", options},
  };
  for (const Case& c : options_cases) {
    SCOPED_TRACE(c.kind + " " + c.data);
    ObjectPtr data = Data(c.data);
    EXPECT_EQ(Refusal([&] { CheckCommandOptions(*data, c.kind); }), c.error);
  }
  // Here even a null value is refused, since the key itself must be absent on other kinds. The CB
  // row with both a label and a command expects the label message, so the labels are judged first.
  const std::vector<Case> button_cases = {
      {"DOUBLE_BUTTON", R"({"off_label": "Off", "on_control": null})", ""},
      {"VT", R"({"off_label": null})", labels},
      {"CB", R"({"on_label": "On", "off_control": {}})", labels},
      {"CB", R"({"on_control": null})", commands},
  };
  for (const Case& c : button_cases) {
    SCOPED_TRACE(c.kind + " " + c.data);
    ObjectPtr data = Data(c.data);
    EXPECT_EQ(Refusal([&] { CheckDoubleButton(*data, c.kind); }), c.error);
  }
}

// Covers the choice between one double command and two single ones, and the class of each half.
TEST_F(BindingsTest, ValidateButtonCommands) {
  const std::string both =
      "A two-way button sends one double command or two single commands, not both";
  // One half alone is enough, and it may name a control of another IED, as the kBay2 row shows. In
  // the row that expects the message about both, each control has the class its key needs, so only
  // their combination can be the reason for the refusal.
  const std::vector<Case> cases = {
      {"DOUBLE_BUTTON", R"({"control_binding": )" + Ctl("LD0/CSWI1.Pos") + "}", ""},
      {"DOUBLE_BUTTON",
       R"({"off_control": )" + Ctl("LD0/GGIO1.SPCSO1") + R"(, "on_control": )" +
           Ctl("LD0/GGIO1.SPCSO2") + "}",
       ""},
      {"DOUBLE_BUTTON",
       R"({"off_control": null, "on_control": )" + Ctl("LD0/GGIO1.SPCSO1", kBay2) + "}", ""},
      {"DOUBLE_BUTTON",
       R"({"on_control": )" + Ctl("LD0/GGIO1.SPCSO1") + R"(, "control_binding": )" +
           Ctl("LD0/CSWI1.Pos") + "}",
       both},
      {"DOUBLE_BUTTON", R"({"off_control": )" + Ctl("LD0/CSWI1.Pos") + "}",
       "Each half of a two-way button sends a single command (SPC)"},
      {"DOUBLE_BUTTON", R"({"off_control": )" + Ctl("LD0/GGIO1.Nope") + "}",
       "Equipment references an unknown control"},
      {"CB", R"({"off_control": )" + Ctl("LD0/CSWI1.Pos") + "}", ""},  // other checks judge it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.data);
    ObjectPtr data = Data(c.data);
    EXPECT_EQ(Refusal([&] { ValidateButtonCommands(*data, c.kind, lookup_); }), c.error);
  }
}

// Runs the standard source, with no replacement set, on an IED that went through the importer, so
// the list comes from real SCL text.
TEST(ExtendedControlsOf, ReadsTheIEDsSourceAndSwallowsItsFailure) {
  const scl::Importer importer(std::make_shared<scl::testing::FakeValidator>());
  auto ieds = importer.Import(testing::CommandsSCL(), "p1.scd", scl::Selection{true, {}});
  // The size is asserted and not just expected, because the next line reads the first element.
  ASSERT_EQ(ieds.size(), 1u);
  ListPtr controls = ExtendedControlsOf(*ieds[0]);
  // An absent list is null here, so the test must stop before it dereferences the pointer.
  ASSERT_NE(controls, nullptr);
  // The same SCL text also holds the single command P1CTRL/GGIO1.SPCSO1. Exactly one entry shows
  // that this basic class stays out of the extended list.
  ASSERT_EQ(controls->size(), 1u);
  EXPECT_EQ(Text((*controls)[0], "ref"), "P1CTRL/GGIO1.Cnt");
  EXPECT_EQ(Text((*controls)[0], "cdc"), "INC");

  // The source text breaks off inside its first tag, so reading it fails. The result must be null,
  // with no exception reaching the caller.
  ObjectPtr broken = testing::MakeIED(testing::HexID(7), "Broken", "<SCL");
  EXPECT_EQ(ExtendedControlsOf(*broken), nullptr);
}

}  // namespace
}  // namespace project
