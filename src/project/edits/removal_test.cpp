/*
 * Checks the removal of IEDs against a drawing that refers to IED A in many ways and to B in some
 * of them. One shared fixture feeds previews, removals and the fingerprint confirmation, so the
 * counts a preview promises can be held against what the removal cuts. Many results are compared
 * as JSON text, which makes the order of keys part of the expectation. Refusals are compared as
 * the text that Outcome returns. Smaller table tests cover the selection rules, the settling of
 * tap changers and the pairs read from a state mapping.
 */
#include "project/edits/removal.h"

#include <gtest/gtest.h>

#include "project/edits/test_util.h"
#include "project/pyval/pyval.h"
#include "project/stored.h"

namespace project {
namespace {

using testing::Decode;
using testing::HexID;
using testing::MakeIED;
using testing::Outcome;
using testing::ProjectWith;

using testing::Json;
using testing::WithIDs;

// The tests rely on A sorting before B: a selection given as @2, @1 is expected back as @1, @2.
const std::string& kA = testing::kIED1;
const std::string& kB = testing::kIED2;

// Two IEDs, A and B, and a drawing with one reference of every kind to A, some also to B.
ObjectPtr Fixture() {
  ObjectPtr p = ProjectWith({MakeIED(kA, "BayA", "<SCL/>"), MakeIED(kB, "BayB", "<SCL/>")});
  // Nodes n1 to n8 refer to A, while n9 refers to B alone. n2, n3 and n5 hold two references to A
  // each, so a count of references would differ from a count of nodes. n2, n6 and n8 mix both IEDs
  // in one mapping or command pair, which shows whether cutting one half takes the other with it.
  p->Set("diagram", Json(R"({"nodes": [
    {"id": "n1", "data": {"kind": "IED", "ied_id": "@1"}},
    {"id": "n2", "data": {"kind": "BREAKER", "label": "Q1",
      "state_mapping": {"mode": "contacts_to_dbpos", "open": {"ied_id": "@1", "ref": "o"},
                        "closed": {"ied_id": "@2", "ref": "c"}},
      "control_binding": {"ied_id": "@1", "ref": "ctl"}}},
    {"id": "n3", "data": {"kind": "RELAY",
      "relay_statuses": [{"source": {"ied_id": "@1", "ref": "s1"}},
                         {"source": {"ied_id": "@2", "ref": "s2"}}],
      "measurements": [{"source": {"ied_id": "@1", "ref": "m1"}}, {"source": null}]}},
    {"id": "n4", "data": {"kind": "POINT_PANEL", "ied_id": "@1", "points": [{"ref": "p"}]}},
    {"id": "n5", "data": {"kind": "TAP_TRANSFORMER", "tap_changer": {"command_mode": "step",
      "tap_source": {"ied_id": "@2", "ref": "t"}, "mode_source": {"ied_id": "@1", "ref": "m"},
      "voltage_source": null, "step_control": {"ied_id": "@1", "ref": "st"},
      "raise_control": null, "lower_control": null, "mode_control": null,
      "avr": {"enabled": true}}}},
    {"id": "n6", "data": {"kind": "TAP_TRANSFORMER", "tap_changer": {"command_mode": "spc_pair",
      "tap_source": {"ied_id": "@2", "ref": "t"}, "raise_control": {"ied_id": "@1", "ref": "r"},
      "lower_control": {"ied_id": "@2", "ref": "l"}, "avr": {"enabled": true}}}},
    {"id": "n7", "data": {"kind": "BREAKER", "goose_link": {"ied_id": "@1", "gocb_ref": "g"},
      "control_binding": {"ied_id": "@2", "ref": "ctl"}}},
    {"id": "n8", "data": {"kind": "DOUBLE_BUTTON", "off_control": {"ied_id": "@1", "ref": "off"},
      "on_control": {"ied_id": "@2", "ref": "on"}}},
    {"id": "n9", "data": {"kind": "RELAY", "relay_statuses": [],
      "state_mapping": {"mode": "direct", "source": {"ied_id": "@2", "ref": "x"}}}}
  ], "edges": [{"id": "e1", "source": "n1", "target": "n2"},
               {"id": "e2", "source": "n3", "target": "n1"},
               {"id": "e3", "source": "n2", "target": "n3"}]})"));
  p->Set("sources", Json(R"([{"ied_id": "@1", "ref": "a"}, {"ied_id": "@2", "ref": "b"}])"));
  p->Set("test_panel", Json(R"([{"ied_id": "@1", "ref": "a"}])"));
  // Removing A cuts 3 steps from the first scenario and 1 from the last, 4 in all. Only the first
  // ends up without steps and goes; the last survives with its B step.
  p->Set("scenarios", Json(R"([
    {"name": "all A", "steps": [{"ied_id": "@1"}, {"ied_id": "@1"}, {"ied_id": "@1"}]},
    {"name": "only B", "steps": [{"ied_id": "@2"}]},
    {"name": "mixed", "steps": [{"ied_id": "@1"}, {"ied_id": "@2"}]}])"));
  // This point refers to the IED by name, not by id, and lets a test see that the gateway section
  // stays as it is.
  p->Find("gateway")->GetObject()->Set(
      "points", Json(R"({"modbus": [{"ied": "BayA", "ref": "LD0/GGIO1.Ind1.stVal"}]})"));
  return p;
}

TEST(Removal, CutsEveryReferenceAndLeavesTheInputAlone) {
  ObjectPtr project = Fixture();
  // Kept IEDs and unchanged sections are shared with the result, so a write through a shared
  // object would show up as a difference from this text.
  const std::string before = pyjson::Dumps(Value(project));

  ObjectPtr preview = RemovalPreview(*project, kA);
  // The 8 bindings are the nodes n1 to n8, the IED symbol n1 included. A node counts once however
  // many of its links go: n2 loses two and adds 1.
  EXPECT_EQ(pyjson::Dumps(Value(preview)),
            WithIDs(R"({"id": "@1", "name": "BayA", "bindings": 8, "sources": 1, )"
                    R"("test_controls": 1, "scenario_steps": 4, "scenarios_removed": 1})"));

  ObjectPtr after = WithoutIEDs(*project, {kA});
  EXPECT_EQ(pyjson::Dumps(Value(project)), before);

  // n2 loses its whole state mapping although the closed contact belongs to B. n4 stays as an
  // unbound panel without points. n5 and n6 each lose a command key and fall back to no command
  // with the regulator off, even though their tap position is still bound; n6 also gives up the
  // lower_control of B. n7 loses the goose_link key itself, whereas n8 keeps off_control as null.
  // Edges e1 and e2 go with n1, and only e3 has both ends left.
  const Value expected_diagram = Json(R"({"nodes": [
    {"id": "n2", "data": {"kind": "BREAKER", "label": "Q1", "state_mapping": null,
                          "control_binding": null}},
    {"id": "n3", "data": {"kind": "RELAY",
      "relay_statuses": [{"source": {"ied_id": "@2", "ref": "s2"}}],
      "measurements": [{"source": null}]}},
    {"id": "n4", "data": {"kind": "POINT_PANEL", "ied_id": null, "points": []}},
    {"id": "n5", "data": {"kind": "TAP_TRANSFORMER", "tap_changer": {"command_mode": "none",
      "tap_source": {"ied_id": "@2", "ref": "t"}, "mode_source": null,
      "voltage_source": null, "step_control": null,
      "raise_control": null, "lower_control": null, "mode_control": null,
      "avr": {"enabled": false}}}},
    {"id": "n6", "data": {"kind": "TAP_TRANSFORMER", "tap_changer": {"command_mode": "none",
      "tap_source": {"ied_id": "@2", "ref": "t"}, "raise_control": null,
      "lower_control": null, "avr": {"enabled": false}, "step_control": null}}},
    {"id": "n7", "data": {"kind": "BREAKER", "control_binding": {"ied_id": "@2", "ref": "ctl"}}},
    {"id": "n8", "data": {"kind": "DOUBLE_BUTTON", "off_control": null,
      "on_control": {"ied_id": "@2", "ref": "on"}}},
    {"id": "n9", "data": {"kind": "RELAY", "relay_statuses": [],
      "state_mapping": {"mode": "direct", "source": {"ied_id": "@2", "ref": "x"}}}}
  ], "edges": [{"id": "e3", "source": "n2", "target": "n3"}]})");
  // Key order counts here: n6 had no step_control, so settling adds it after avr, at the end of
  // the tap changer.
  EXPECT_EQ(pyjson::Dumps(*after->Find("diagram")), pyjson::Dumps(expected_diagram));
  EXPECT_EQ(pyjson::Dumps(*after->Find("sources")),
            pyjson::Dumps(Json(R"([{"ied_id": "@2", "ref": "b"}])")));
  EXPECT_EQ(pyjson::Dumps(*after->Find("test_panel")), "[]");
  EXPECT_EQ(pyjson::Dumps(*after->Find("scenarios")),
            pyjson::Dumps(Json(R"([{"name": "only B", "steps": [{"ied_id": "@2"}]},
                                   {"name": "mixed", "steps": [{"ied_id": "@2"}]}])")));
  ASSERT_EQ(ProjectIEDs(*after)->size(), 1u);
  EXPECT_EQ(Text((*ProjectIEDs(*after))[0], "id"), kB);
  // The gateway section is not the removal's business.
  EXPECT_EQ(pyjson::Dumps(*after->Find("gateway")), pyjson::Dumps(*project->Find("gateway")));
  // Every key keeps its place.
  EXPECT_EQ(after->Keys(), project->Keys());
}

TEST(Removal, BothIEDsTogether) {
  ObjectPtr project = Fixture();
  // The selection is given in reverse to show that the preview lists the IEDs in id order, not in
  // the order of selection.
  ObjectPtr preview = BulkPreview(*project, Json(R"(["@2", "@1"])"));
  EXPECT_EQ(pyjson::Dumps(*preview->Find("ieds")),
            WithIDs(R"([{"id": "@1", "name": "BayA"}, {"id": "@2", "name": "BayB"}])"));
  // Every node but n1 (an IED symbol, which goes) loses links: nine nodes count.
  EXPECT_EQ(preview->Find("bindings")->AsInt(), 9);
  // With both IEDs gone the mixed scenario loses both its steps too, so 3 scenarios go instead of
  // the 1 that A alone takes.
  EXPECT_EQ(preview->Find("scenarios_removed")->AsInt(), 3);
  EXPECT_EQ(preview->Keys(),
            (std::vector<std::string>{"ieds", "bindings", "sources", "test_controls",
                                      "scenario_steps", "scenarios_removed", "fingerprint"}));
  ObjectPtr after = WithoutIEDs(*project, {kA, kB});
  EXPECT_EQ(pyjson::Dumps(*after->Find("scenarios")), "[]");
  EXPECT_EQ(ProjectIEDs(*after)->size(), 0u);
}

TEST(Removal, MissingSectionsCountNothingAndBecomeEmptyLists) {
  ObjectPtr project = ProjectWith({MakeIED(kA, "BayA", "<SCL/>")});
  for (const char* key : {"sources", "test_panel", "scenarios"}) project->Delete(key);
  // A nodes value that is not a list reads as a diagram without nodes: nothing is counted, and the
  // last check shows that the diagram comes back as it was.
  project->Set("diagram", Decode(R"({"nodes": 3})"));
  EXPECT_EQ(pyjson::Dumps(Value(RemovalPreview(*project, kA))),
            WithIDs(R"({"id": "@1", "name": "BayA", "bindings": 0, "sources": 0, )"
                    R"("test_controls": 0, "scenario_steps": 0, "scenarios_removed": 0})"));
  ObjectPtr after = WithoutIEDs(*project, {kA});
  for (const char* key : {"ieds", "sources", "test_panel", "scenarios"}) {
    // The ieds list is empty because its only member went; the other three sections were absent
    // from the input and are created.
    EXPECT_EQ(pyjson::Dumps(*after->Find(key)), "[]") << key;
  }
  EXPECT_EQ(pyjson::Dumps(*after->Find("diagram")), R"({"nodes": 3})");
}

TEST(Removal, AFullSelectionOfKnownIEDs) {
  std::vector<ObjectPtr> ieds;
  ListPtr selection = pyjson::NewList();
  // 500 is the largest selection allowed. The project holds the ids from 1000 up to 1499 and the
  // selection lists them backwards, so finding 1000 in front shows the sorting.
  for (int i = 0; i < 500; ++i) {
    ieds.push_back(MakeIED(HexID(1000 + i), "Bay" + std::to_string(i), "<SCL/>"));
    selection->emplace_back(HexID(1499 - i));
  }
  ObjectPtr project = ProjectWith(ieds);
  ObjectPtr preview = BulkPreview(*project, Value(selection));
  EXPECT_EQ(preview->Find("ieds")->AsList()->size(), 500u);
  EXPECT_EQ(Text(preview->Find("ieds")->AsList()->front(), "id"), HexID(1000));
  BulkRemoval done = BulkRemove(*project, Value(selection), *preview->Find("fingerprint"));
  EXPECT_EQ(ProjectIEDs(*done.project)->size(), 0u);
}

TEST(Removal, SelectionRules) {
  const std::string refused = "coded validation: Select 1 to 500 unique IEDs";
  // Gives the sorted ids as a JSON list or else the refusal, so that both outcomes compare as one
  // string.
  auto keys = [](const Value& selection) {
    return Outcome([&] {
      ListPtr out = pyjson::NewList();
      for (const auto& k : SelectedKeys(selection)) out->emplace_back(k);
      return Value(out);
    });
  };
  ListPtr many = pyjson::NewList();
  for (int i = 0; i < 500; ++i) many->emplace_back(HexID(1000 + i));
  // Exactly 500 ids pass. The id added next differs from those already there, so the refusal that
  // follows comes from the count of 501 and not from a duplicate.
  EXPECT_NE(keys(Value(many)), refused);
  many->emplace_back(HexID(99));
  EXPECT_EQ(keys(Value(many)), refused);

  // A null outcome stands for the common refusal. The second case fixes plain byte order: B (0x42)
  // comes before a (0x61), and é, whose UTF-8 form starts with 0xC3, comes after the ASCII
  // letters.
  struct Case {
    const char* selection;
    const char* outcome;
  } cases[] = {
      {R"(["b", "a", "c"])", R"(["a","b","c"])"},
      {R"(["b", "B", "é", "a"])", R"(["B","a","b","\u00e9"])"},
      {"[]", nullptr},
      {R"(["a", 1])", nullptr},
      {R"(["a", "a"])", nullptr},
      {R"("a")", nullptr},
      {"null", nullptr},
      {R"({"a": 1})", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keys(Decode(c.selection)), c.outcome ? c.outcome : refused) << c.selection;
  }
}

TEST(Removal, UnknownIEDs) {
  ObjectPtr project = Fixture();
  EXPECT_EQ(Outcome([&] { return Value(RemovalPreview(*project, HexID(7))); }),
            "coded not_found: Unknown IED");
  // One unknown id refuses the whole selection, even beside a known one.
  EXPECT_EQ(Outcome([&] {
              return Value(BulkPreview(*project, Json(R"(["@1", ")" + HexID(7) + R"("])")));
            }),
            "coded not_found: Unknown IED");
  // An IED stored without a name previews with a null name.
  project->Find("ieds")->AsList()->at(1).GetObject()->Delete("name");
  EXPECT_TRUE(RemovalPreview(*project, kB)->Find("name")->IsNull());
}

TEST(Removal, FingerprintConfirmsTheReviewedProject) {
  ObjectPtr project = Fixture();
  const std::string before = pyjson::Dumps(Value(project));
  // The order of selection must not matter, since the ids are sorted before hashing, but a
  // different set of ids must give a different fingerprint.
  std::string fingerprint = Text(*BulkPreview(*project, Json(R"(["@2", "@1"])")), "fingerprint");
  EXPECT_EQ(fingerprint, Text(*BulkPreview(*project, Json(R"(["@1", "@2"])")), "fingerprint"));
  EXPECT_NE(fingerprint, Text(*BulkPreview(*project, Json(R"(["@1"])")), "fingerprint"));

  // The digest of the sorted one-line text of the stored form and the sorted ids.
  ObjectPtr reviewed = pyjson::NewObject();
  // Builds the digest by hand from its definition, so that a change of the hashed form, such as
  // other separators or the full project in place of the compact one, fails here.
  reviewed->Set("project", Value(Compact(*project))).Set("ids", Json(R"(["@1", "@2"])"));
  EXPECT_EQ(fingerprint,
            SourceDigest(pyjson::EncodeWith(Value(reviewed), {true, ", ", ": ", false})));

  const std::string stale = "coded validation: Project changed. Review a fresh deletion preview";
  // Values that are not texts and texts that are not the digest get the same refusal as an
  // outdated fingerprint, not a type error.
  for (const char* given : {R"(null)", R"(1)", R"("")", R"("0000")"}) {
    EXPECT_EQ(Outcome([&] {
                return Value(BulkRemove(*project, Json(R"(["@1", "@2"])"), Decode(given)).project);
              }),
              stale)
        << given;
  }
  // The refused attempts left the project as it was, so the first fingerprint still matches.
  BulkRemoval done = BulkRemove(*project, Json(R"(["@1", "@2"])"), Value(fingerprint));
  EXPECT_EQ(ProjectIEDs(*done.project)->size(), 0u);
  EXPECT_EQ(Text(*done.preview, "fingerprint"), fingerprint);
  EXPECT_EQ(pyjson::Dumps(Value(project)), before);

  // A new scenario name changes the stored form: the old review no longer counts.
  project->Find("scenarios")->AsList()->at(0).GetObject()->Set("name", "renamed");
  EXPECT_EQ(
      Outcome([&] {
        return Value(BulkRemove(*project, Json(R"(["@1", "@2"])"), Value(fingerprint)).project);
      }),
      stale);
  // Keys that the stored form leaves out do not count.
  ObjectPtr renamed = project;
  // Both names point at the same project, so this fingerprint already includes the changed
  // scenario name; only the state set below lies between the two digests.
  std::string current = Text(*BulkPreview(*renamed, Json(R"(["@1"])")), "fingerprint");
  renamed->Find("ieds")->AsList()->at(0).GetObject()->Set("state", "running");
  EXPECT_EQ(current, Text(*BulkPreview(*renamed, Json(R"(["@1"])")), "fingerprint"));
}

TEST(Removal, SettlingATapChanger) {
  // An empty object counts as a bound key in these cases, while null or a missing key counts as
  // cut.
  struct Case {
    const char* tap;
    const char* settled;
  } cases[] = {
      // A ready step command keeps everything.
      {R"({"command_mode": "step", "step_control": {}, "tap_source": {}, "avr": {"enabled": true}})",
       R"({"command_mode": "step", "step_control": {}, "tap_source": {}, "avr": {"enabled": true}})"},
      // A ready command without a bound tap position switches the regulator off.
      {R"({"command_mode": "spc_pair", "raise_control": {}, "lower_control": {}, "avr": {"enabled": true}})",
       R"({"command_mode": "spc_pair", "raise_control": {}, "lower_control": {}, "avr": {"enabled": false}})"},
      // A pair with one half gone falls back to no command.
      {R"({"command_mode": "spc_pair", "raise_control": {}, "lower_control": null, "tap_source": {}})",
       R"({"command_mode": "none", "raise_control": null, "lower_control": null, "tap_source": {}, "step_control": null})"},
      // No command at all is left alone, but cannot drive a regulator.
      {R"({"command_mode": "none", "tap_source": {}, "avr": {"enabled": true}})",
       R"({"command_mode": "none", "tap_source": {}, "avr": {"enabled": false}})"},
      // An avr that is not an object is not touched.
      {R"({"command_mode": "step", "avr": true})",
       R"({"command_mode": "none", "avr": true, "step_control": null, "raise_control": null, "lower_control": null})"},
  };
  for (const auto& c : cases) {
    // Decoded anew for each case, since SettleTapCommand writes into the object it is given.
    ObjectPtr tap = Decode(c.tap).AsObject();
    SettleTapCommand(*tap);
    // Order matters here too: command keys already present keep their place, and missing ones are
    // added at the end in the order step, raise, lower.
    EXPECT_EQ(pyjson::Dumps(Value(tap)), pyjson::Dumps(Decode(c.settled))) << c.tap;
  }
}

TEST(Removal, BindingKeysFollowTheMappingMode) {
  auto pairs = [](const char* mapping) {
    std::string out;
    for (const auto& [ied, ref] : BindingKeys(Decode(mapping))) out += ied + "/" + ref + ";";
    return out;
  };
  EXPECT_EQ(pairs("null"), "");
  EXPECT_EQ(pairs("{}"), "");
  // In direct mode only source is read; the open key beside it is ignored.
  EXPECT_EQ(pairs(R"({"mode": "direct", "source": {"ied_id": "x", "ref": "r"}, "open": {}})"),
            "x/r;");
  // The contacts mode gives two pairs even when closed is missing. The reference 5 is not a text
  // and reads as empty, so the first pair has only its id and the second has neither part.
  EXPECT_EQ(pairs(R"({"mode": "contacts_to_dbpos", "open": {"ied_id": "x", "ref": 5}})"), "x/;/;");
}

}  // namespace
}  // namespace project
