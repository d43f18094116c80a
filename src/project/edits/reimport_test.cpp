/*
 * Checks that re-importing an IED prunes, keeps and reports the right references, and leaves its
 * arguments alone. The fixtures build an old and a new version of P1, a second IED P2 with some of
 * the same references, and a drawing whose nodes each set up one or two cases. The main test
 * compares the whole report as text, then looks into the new project section by section. The
 * others cover the settings carried over, the refusals, and controls that come from the extended
 * controls source rather than from the IED's own list. Node indexes and expected totals depend on
 * the fixtures, so a change there has to be followed in the expectations.
 */
#include "project/edits/reimport.h"

#include <gtest/gtest.h>

#include "project/bindings/bindings.h"
#include "project/edits/test_util.h"
#include "project/pyval/pyval.h"

namespace project {
namespace {

using testing::Decode;
using testing::HexID;
using testing::Outcome;

using testing::Json;

// The fixtures write this id as "@1" inside their JSON, and Json puts the real id in its place.
// That is why the tests can look P1 up by kP1.
const std::string& kP1 = testing::kIED1;

// The signals and controls both files of P1 have; each file adds its own.
constexpr std::string_view kCommonSignals = R"(
  {"ref": "LD0/XCBR1.Pos.stVal", "kind": "Dbpos", "fc": "ST", "writable": true},
  {"ref": "LD0/MMXU1.A.phsA", "kind": "FLOAT32", "fc": "MX", "writable": true},
  {"ref": "LD0/ATCC1.TapPos.stVal", "kind": "INT32", "fc": "ST", "writable": true},
  {"ref": "LD0/GGIO1.Ind3.stVal", "kind": "BOOLEAN", "fc": "ST", "writable": true})";

// The old file of P1: everything the project uses.
ObjectPtr OldP1() {
  // The address, port, state and lab address differ from what the new file brings, so a test can
  // tell a kept setting from a fresh one. DS1 holds the current here, which makes the report a
  // valid carrier for it.
  return Json(R"({"id": "@1", "name": "P1", "filename": "old.scd", "source": "<SCL/>",
    "ip": "10.0.0.5", "port": 10102, "state": "running", "role": "simulated",
    "lab_ip": "192.168.1.20", "goose_publish": false, "scd_deadbands": true,
    "signals": [)" +
              std::string(kCommonSignals) + R"(,
      {"ref": "LD0/XCBR2.Pos.stVal", "kind": "Dbpos", "fc": "ST", "writable": true},
      {"ref": "LD0/GGIO1.Ind1.stVal", "kind": "BOOLEAN", "fc": "ST", "writable": true},
      {"ref": "LD0/GGIO1.Ind2.stVal", "kind": "BOOLEAN", "fc": "ST", "writable": true}],
    "controls": [{"ref": "LD0/CSWI1.Pos", "cdc": "DPC"}, {"ref": "LD0/GGIO1.SPCSO1", "cdc": "SPC"},
                 {"ref": "LD0/GGIO1.SPCSO2", "cdc": "SPC"}, {"ref": "LD0/GGIO1.SPCSO3", "cdc": "SPC"}],
    "datasets": [{"ref": "LD0/LLN0$DS1",
                  "signal_refs": ["LD0/XCBR1.Pos.stVal", "LD0/MMXU1.A.phsA"]}],
    "reports": [{"ref": "LD0/LLN0.RP.rcb1", "dataset_ref": "LD0/LLN0$DS1"}]})")
      .AsObject();
}

// The new file of P1: Ind1, XCBR2 and SPCSO2 are gone, Ind2 became a number, SPCSO1 a double
// point, and the report no longer carries the current.
ObjectPtr NewP1() {
  // The id, port and state differ from the old ones and must not survive the re-import. The report
  // rcb1 still exists with the same data set reference, but DS1 no longer lists LD0/MMXU1.A.phsA,
  // so only a check of the data set's content can notice the change.
  return Json(R"({"id": "new-file-id", "name": "P1", "filename": "new.scd", "source": "<SCL new/>",
    "ip": "", "port": 102, "state": "stopped",
    "signals": [)" +
              std::string(kCommonSignals) + R"(,
      {"ref": "LD0/GGIO1.Ind2.stVal", "kind": "INT32", "fc": "ST", "writable": true}],
    "controls": [{"ref": "LD0/CSWI1.Pos", "cdc": "DPC"}, {"ref": "LD0/GGIO1.SPCSO1", "cdc": "DPC"},
                 {"ref": "LD0/GGIO1.SPCSO3", "cdc": "SPC"}],
    "datasets": [{"ref": "LD0/LLN0$DS1", "signal_refs": ["LD0/XCBR1.Pos.stVal"]}],
    "reports": [{"ref": "LD0/LLN0.RP.rcb1", "dataset_ref": "LD0/LLN0$DS1"}]})")
      .AsObject();
}

// P2 repeats references of P1, among them Ind1, which the new P1 lacks. Pruning by reference
// alone, without the IED id, would wrongly cut P2's links too. P2 has no Ind2, which the gateway
// points below make use of.
ObjectPtr P2() {
  return Json(R"({"id": "@2", "name": "P2", "filename": "p2.scd", "source": "<SCL p2/>",
    "ip": "", "port": 102, "state": "stopped",
    "signals": [{"ref": "LD0/GGIO1.Ind1.stVal", "kind": "BOOLEAN", "fc": "ST", "writable": true},
                {"ref": "LD0/XCBR1.Pos.stVal", "kind": "Dbpos", "fc": "ST", "writable": true},
                {"ref": "LD0/MMXU1.A.phsA", "kind": "FLOAT32", "fc": "MX", "writable": true}],
    "controls": []})")
      .AsObject();
}

// The data argument is pasted in as raw JSON text, so it must be a complete object with balanced
// braces.
std::string Node(const std::string& id, const std::string& data) {
  return R"({"id": ")" + id + R"(", "position": {"x": 0, "y": 0}, "data": )" + data + "}";
}
// Gives JSON text, not a value, so that it can be joined into the node strings. Nothing is
// escaped, so a reference must not contain quotes or backslashes.
std::string Sig(const char* ref, const char* ied = "@1") {
  return std::string(R"({"ied_id": ")") + ied + R"(", "ref": ")" + ref + R"("})";
}

// Nodes n1 to n8 land at indexes 0 to 7, and the tests address them by index: NodeData(plan, 4) is
// n5. Insert new nodes at the end, or those numbers shift.
ObjectPtr Project() {
  ObjectPtr p = testing::ProjectWith({OldP1(), P2()});
  const std::string nodes =
      Node("n1", R"({"label": "Q1", "kind": "CB",
      "state_mapping": {"mode": "direct", "source": )" +
                     Sig("LD0/XCBR1.Pos.stVal") + R"(},
      "control_binding": )" +
                     Sig("LD0/CSWI1.Pos") + "}") +
      "," +
      Node("n2", R"({"label": "Q2", "kind": "CB",
      "state_mapping": {"mode": "direct", "source": )" +
                     Sig("LD0/XCBR2.Pos.stVal") + "}}") +
      "," +
      Node("n3", R"({"label": "R1", "kind": "RELAY", "relay_statuses": [
        {"id": "s1", "label": "Trip", "source": )" +
                     Sig("LD0/GGIO1.Ind1.stVal") + R"(},
        {"id": "s2", "label": "Start", "source": )" +
                     Sig("LD0/GGIO1.Ind2.stVal") + R"(},
        {"id": "s3", "label": "Other", "source": )" +
                     Sig("LD0/GGIO1.Ind1.stVal", "@2") + "}]}") +
      "," +
      Node("n4", R"({"label": "M1", "kind": "MEASUREMENT_LIST", "measurements": [
        {"id": "m1", "label": "I", "source": {"ied_id": "@1", "ref": "LD0/MMXU1.A.phsA",
                                             "report_ref": "LD0/LLN0.RP.rcb1"}},
        {"id": "m2", "label": "I2", "source": )" +
                     Sig("LD0/MMXU1.A.phsA", "@2") + "}]}") +
      "," +
      // Only a double point position fits a breaker: the binding is there, the node is wrong.
      Node("n5", R"({"label": "Q5", "kind": "CB",
      "state_mapping": {"mode": "direct", "source": )" +
                     Sig("LD0/GGIO1.Ind3.stVal") + R"(},
      "control_binding": )" +
                     Sig("LD0/CSWI1.Pos") + "}") +
      "," + Node("n6", R"({"label": "Q6", "kind": "CB",
      "goose_link": {"ied_id": "@1", "gocb_ref": "LD0/LLN0$GO$gone"}})") +
      "," +
      Node("n7", R"({"label": "Q7", "kind": "CB",
      "state_mapping": {"mode": "direct", "source": )" +
                     Sig("LD0/XCBR1.Pos.stVal", "@2") + "}}") +
      "," +
      Node("n8", R"({"label": "B1", "kind": "DOUBLE_BUTTON", "off_label": "Off", "on_label": "On",
      "off_control": )" +
                     Sig("LD0/GGIO1.SPCSO1") + R"(, "on_control": )" + Sig("LD0/GGIO1.SPCSO3") +
                     "}");
  p->Set("diagram", Json(R"({"nodes": [)" + nodes + R"(], "edges": []})"));
  // One source of P1 that is lost, one that stays, and one of P2 that must be left alone and not
  // counted as kept.
  p->Set("sources", Json(R"([
    {"ied_id": "@1", "ref": "LD0/GGIO1.Ind1.stVal", "spec": {"mode": "manual"}},
    {"ied_id": "@1", "ref": "LD0/MMXU1.A.phsA", "spec": {"mode": "manual"}},
    {"ied_id": "@2", "ref": "LD0/MMXU1.A.phsA", "spec": {"mode": "manual"}}])"));
  // The only entry is one that gets cut, so the section must end up as an empty list.
  p->Set("test_panel", Json(R"([
    {"id": "c1", "label": "Pulse", "ied_id": "@1", "ref": "LD0/GGIO1.Ind1.stVal"}])"));
  // Both steps of sc1 use the lost signal, so the scenario goes as a whole. In sc2 only step b
  // does, so the scenario stays with step a.
  p->Set("scenarios", Json(R"([
    {"id": "sc1", "name": "Trip", "steps": [
      {"id": "a", "at": 0, "ied_id": "@1", "ref": "LD0/GGIO1.Ind1.stVal", "value": true},
      {"id": "b", "at": 1, "ied_id": "@1", "ref": "LD0/GGIO1.Ind1.stVal", "value": false}]},
    {"id": "sc2", "name": "Keep", "steps": [
      {"id": "a", "at": 0, "ied_id": "@1", "ref": "LD0/GGIO1.Ind3.stVal", "value": true},
      {"id": "b", "at": 1, "ied_id": "@1", "ref": "LD0/GGIO1.Ind1.stVal", "value": true}]}])"));
  // The P2 point names a signal P2 does not have. It must still not be reported, because only
  // points of the re-imported IED are in question. CSWI1.Pos is a control and not a signal, and
  // has to resolve as well.
  p->Find("gateway")->GetObject()->Set("points", Json(R"({
    "modbus": [{"ied": "P1", "ref": "LD0/GGIO1.Ind1.stVal"}, {"ied": "P1", "ref": "LD0/CSWI1.Pos"},
               {"ied": "P2", "ref": "LD0/GGIO1.Ind2.stVal"}],
    "iec104": [{"ied": "P1", "ref": "LD0/XCBR2.Pos.stVal"}]})"));
  return p;
}

// One line per entry in list order, so a single comparison covers the order, the number and all
// three fields, and a failure shows the whole report.
std::string LostText(const ReimportPlan& plan) {
  std::string out;
  for (const auto& l : plan.lost) out += l.where + " | " + l.ref + " | " + l.why + "\n";
  return out;
}

// The index counts from 0 in the plan's drawing. The reference points into the plan's project, so
// the plan has to outlive it.
const Object& NodeData(const ReimportPlan& plan, size_t i) {
  return *plan.project->Find("diagram")
              ->AsObject()
              ->Find("nodes")
              ->AsList()
              ->at(i)
              .AsObject()
              ->Find("data")
              ->AsObject();
}

TEST(Reimport, PrunesWhatTheNewFileLacks) {
  ObjectPtr project = Project();
  ObjectPtr fresh = NewP1();
  // Both arguments are written out before the call and compared after it, which would show a
  // change made through a section shared with the plan.
  const std::string before = pyjson::Dumps(Value(project));
  const std::string fresh_before = pyjson::Dumps(Value(fresh));

  ReimportPlan plan = Reimport(*project, kP1, *fresh);
  EXPECT_EQ(pyjson::Dumps(Value(project)), before);
  EXPECT_EQ(pyjson::Dumps(Value(fresh)), fresh_before);

  // The order is drawing, sources, test panel, scenarios. Q5 has an empty ref because no single
  // binding is at fault: both resolve in the new file, but the node as a whole fails its check and
  // loses all its links to P1. Scenario Trip gives one line for each step, then one with an empty
  // ref for the scenario itself.
  EXPECT_EQ(
      LostText(plan),
      "SLD Q2 position | LD0/XCBR2.Pos.stVal | not in the new file\n"
      "SLD R1 status | LD0/GGIO1.Ind1.stVal | not in the new file\n"
      "SLD R1 status | LD0/GGIO1.Ind2.stVal | its type changed from BOOLEAN to INT32\n"
      "SLD Q5 | all links to P1 | State mapping requires a Dbpos signal\n"
      "SLD Q6 GOOSE | LD0/LLN0$GO$gone | P1 does not send the GOOSE message "
      "LD0/LLN0$GO$gone. Choose one of the messages it sends, or import its file again\n"
      "SLD B1 command | LD0/GGIO1.SPCSO1 | its class changed from SPC to DPC\n"
      "Signal source | LD0/GGIO1.Ind1.stVal | Source references an unknown or duplicate signal\n"
      "Test panel | LD0/GGIO1.Ind1.stVal | Choose a supported runtime-editable signal\n"
      "Scenario Trip | LD0/GGIO1.Ind1.stVal | Unknown scenario signal or action\n"
      "Scenario Trip | LD0/GGIO1.Ind1.stVal | Unknown scenario signal or action\n"
      "Scenario Trip |  | every step used a reference the new file does not have, so the "
      "scenario is removed\n"
      "Scenario Keep | LD0/GGIO1.Ind1.stVal | Unknown scenario signal or action\n");
  // Q1 position and command, M1's current, Q5's two bindings, B1's On command, a source and a
  // step.
  EXPECT_EQ(plan.kept, 8);
  // The modbus point on CSWI1.Pos is missing here because the new file still has that control.
  EXPECT_EQ(plan.gateway, (std::vector<std::string>{"modbus: LD0/GGIO1.Ind1.stVal",
                                                    "iec104: LD0/XCBR2.Pos.stVal"}));

  // A cut binding leaves its key with null, while a cut goose_link loses the key altogether, as
  // checked for Q6 below.
  EXPECT_TRUE(NodeData(plan, 1).Find("state_mapping")->IsNull());
  EXPECT_EQ(pyjson::Dumps(*NodeData(plan, 2).Find("relay_statuses")),
            pyjson::Dumps(Json(R"([{"id": "s3", "label": "Other", "source": )" +
                               Sig("LD0/GGIO1.Ind1.stVal", "@2") + "}]")));
  // The current stays, without the report that no longer carries it.
  EXPECT_EQ(
      pyjson::Dumps(
          *NodeData(plan, 3).Find("measurements")->AsList()->at(0).AsObject()->Find("source")),
      pyjson::Dumps(Json(R"({"ied_id": "@1", "ref": "LD0/MMXU1.A.phsA", "report_ref": null})")));
  // Both are null although each passed its own check, and both are still part of the 8 kept above.
  // The kept count is therefore not the number of links left in the new project.
  EXPECT_TRUE(NodeData(plan, 4).Find("state_mapping")->IsNull());
  EXPECT_TRUE(NodeData(plan, 4).Find("control_binding")->IsNull());
  EXPECT_FALSE(NodeData(plan, 5).Has("goose_link"));
  // The two commands of a button are judged one by one: SPCSO1 changed its class and goes, SPCSO3
  // did not and stays.
  EXPECT_TRUE(NodeData(plan, 7).Find("off_control")->IsNull());
  EXPECT_TRUE(NodeData(plan, 7).Find("on_control")->IsObject());
  EXPECT_EQ(pyjson::Dumps(*plan.project->Find("scenarios")),
            pyjson::Dumps(Json(R"([{"id": "sc2", "name": "Keep", "steps": [
      {"id": "a", "at": 0, "ied_id": "@1", "ref": "LD0/GGIO1.Ind3.stVal", "value": true}]}])")));
  // Three sources less the one on Ind1 leaves the current of P1 and the current of P2.
  EXPECT_EQ(plan.project->Find("sources")->AsList()->size(), 2u);
  EXPECT_EQ(plan.project->Find("test_panel")->AsList()->size(), 0u);
  // The gateway section is reported on, not changed.
  EXPECT_EQ(plan.project->Find("gateway")->GetObject(), project->Find("gateway")->GetObject());
  // The other IED object is shared; the re-imported one is new.
  const List& ieds = *plan.project->Find("ieds")->AsList();
  EXPECT_EQ(ieds[1].GetObject(), project->Find("ieds")->AsList()->at(1).GetObject());
  EXPECT_EQ(Text(ieds[0], "source"), "<SCL new/>");
}

TEST(Reimport, ReimportedIEDKeepsTheOldSettings) {
  ObjectPtr ied = ReimportedIED(*OldP1(), *NewP1());
  // The old id has to win over "new-file-id", since the drawing, the sources and the steps name
  // the IED by its id.
  EXPECT_EQ(Text(*ied, "id"), kP1);
  EXPECT_EQ(Text(*ied, "ip"), "10.0.0.5");
  EXPECT_EQ(ied->Find("port")->AsInt(), 10102);
  EXPECT_EQ(Text(*ied, "state"), "running");
  EXPECT_EQ(Text(*ied, "lab_ip"), "192.168.1.20");
  EXPECT_FALSE(ied->Find("goose_publish")->AsBool());
  EXPECT_TRUE(ied->Find("scd_deadbands")->AsBool());
  // What describes the file itself comes from the new IED.
  EXPECT_EQ(Text(*ied, "filename"), "new.scd");
  // The order of the keys is checked, not just their presence. The keys live and test_mode are in
  // neither fixture, so they show that the settings check filled in the normalised set.
  std::vector<std::string> keys = ied->Keys();
  EXPECT_EQ(std::vector<std::string>(keys.end() - 6, keys.end()),
            (std::vector<std::string>{"role", "live", "lab_ip", "goose_publish", "test_mode",
                                      "scd_deadbands"}));

  // Without these keys in the old IED the defaults must appear: an empty ip, port 102 and state
  // "stopped".
  ObjectPtr bare = OldP1();
  for (const char* key : {"ip", "port", "state", "scd_deadbands"}) bare->Delete(key);
  ObjectPtr fresh = NewP1();
  // The old IED has no true value to carry over, so the false from the new file must stay as it
  // is.
  fresh->Set("scd_deadbands", false);
  ied = ReimportedIED(*bare, *fresh);
  EXPECT_EQ(Text(*ied, "ip"), "");
  EXPECT_EQ(ied->Find("port")->AsInt(), 102);
  EXPECT_EQ(Text(*ied, "state"), "stopped");
  EXPECT_FALSE(ied->Find("scd_deadbands")->AsBool());
}

TEST(Reimport, Refusals) {
  ObjectPtr project = Project();
  const std::string before = pyjson::Dumps(Value(project));
  ObjectPtr renamed = NewP1();
  // A file with another IED name is refused, even though the caller gave a valid id.
  renamed->Set("name", "P9");
  EXPECT_EQ(Outcome([&] { return Value(Reimport(*project, kP1, *renamed).project); }),
            "coded validation: The new file's IED is P9, not P1");
  EXPECT_EQ(Outcome([&] { return Value(Reimport(*project, HexID(9), *NewP1()).project); }),
            "coded not_found: Unknown IED");

  // A source of the other IED that is already wrong cannot be pruned away.
  project->Find("sources")->AsList()->push_back(
      Json(R"({"ied_id": "@2", "ref": "LD0/NOPE.stVal", "spec": {"mode": "manual"}})"));
  // Taken after the bad source was added, so the comparison below covers the project exactly as
  // Reimport received it.
  const std::string broken = pyjson::Dumps(Value(project));
  std::string outcome = Outcome([&] { return Value(Reimport(*project, kP1, *NewP1()).project); });
  // Finding the text at position 0 means that the message starts with it. The section's own error
  // text in the brackets is left open.
  EXPECT_EQ(
      outcome.rfind("coded validation: The new file cannot keep this project consistent (", 0), 0u)
      << outcome;
  // The closing text is 23 characters long, bracket and full stop included.
  EXPECT_EQ(outcome.substr(outcome.size() - 23), "). Nothing was changed.");
  EXPECT_EQ(pyjson::Dumps(Value(project)), broken);

  // A new project is needed, as the first one now holds the bad source. The role error must come
  // through unchanged, as a plain value error and not wrapped as a validation error.
  ObjectPtr bad_settings = Project();
  bad_settings->Find("ieds")->AsList()->at(0).GetObject()->Set("role", "boss");
  EXPECT_EQ(Outcome([&] { return Value(Reimport(*bad_settings, kP1, *NewP1()).project); }),
            "value: IED role must be simulated, real or off");
}

TEST(Reimport, ExtendedControlsOfTheNewIEDCount) {
  // The source text tells the two files apart: only the new one gets TapChg, which is in neither
  // file's own controls. The step control and the gateway point can therefore resolve only if the
  // extended controls of the new IED are asked.
  ExtendedControlsSource previous = SetExtendedControlsOf([](const Object& ied) {
    return Decode(Text(ied, "source") == "<SCL new/>"
                      ? R"([{"ref": "LD0/ATCC1.TapChg", "cdc": "BSC"}])"
                      : "[]")
        .AsList();
  });
  ObjectPtr project = Project();
  // Added after the eight nodes of the fixture, so it is at index 8. The step control survives
  // while the unused lower control is lost.
  project->Find("diagram")->AsObject()->Find("nodes")->AsList()->push_back(
      Json(Node("t1", R"({"label": "T1", "kind": "TAP_TRANSFORMER", "tap_changer": {
        "tap_source": )" + Sig("LD0/ATCC1.TapPos.stVal") +
                          R"(, "mode_source": null,
        "voltage_source": null, "command_mode": "step", "step_control": )" +
                          Sig("LD0/ATCC1.TapChg") + R"(, "raise_control": null,
        "lower_control": )" +
                          Sig("LD0/GGIO1.SPCSO2") + R"(, "mode_control": null,
        "auto_value": 1, "manual_value": 0, "min_tap": 1, "max_tap": 17, "nominal_tap": 9,
        "avr": {"enabled": false, "target_kv": 11.0, "bandwidth_pct": 1.5, "delay_s": 30.0,
                "step_pct": 1.25, "hv_rated_kv": 132.0, "lv_rated_kv": 11.0,
                "source_kv": 132.0}}})")));
  project->Find("gateway")->GetObject()->Set(
      "points", Json(R"({"dnp3": [{"ied": "P1", "ref": "LD0/ATCC1.TapChg"}]})"));
  ReimportPlan plan = Reimport(*project, kP1, *NewP1());
  // Put back before the expectations, so the tests that follow get the earlier source again.
  SetExtendedControlsOf(previous);

  std::string lost = LostText(plan);
  EXPECT_NE(lost.find("SLD T1 tap changer | LD0/GGIO1.SPCSO2 | not in the new file\n"),
            std::string::npos)
      << lost;
  // A line starting "SLD T1 |" would mean that the whole node was cut, as for Q5. A single lost
  // tap binding reads "SLD T1 tap changer |" instead.
  EXPECT_EQ(lost.find("SLD T1 |"), std::string::npos) << lost;
  const Object& tap = *NodeData(plan, 8).Find("tap_changer")->AsObject();
  // Text gives an empty string for a value that is not a string, so the reference has to be read
  // from the object on the next line.
  EXPECT_EQ(Text(tap, "step_control"), "");
  EXPECT_EQ(Text(*tap.Find("step_control")->AsObject(), "ref"), "LD0/ATCC1.TapChg");
  EXPECT_TRUE(tap.Find("lower_control")->IsNull());
  // Step mode needs only the step control, so losing the lower control must not reset the mode.
  EXPECT_EQ(Text(tap, "command_mode"), "step");
  // A gateway point on a control that only the extended controls hold still resolves.
  EXPECT_TRUE(plan.gateway.empty());
}

}  // namespace
}  // namespace project
