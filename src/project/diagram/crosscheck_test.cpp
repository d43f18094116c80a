/*
 * Runs the diagram validation, the cross-check and the node data edit on small JSON diagrams and
 * compares messages, key order and object identity with exact expectations. Node, Diagram and Src
 * build the JSON text, and Outcome turns either a result or a refusal into one string, so both can
 * be compared alike. Some tests go through the contract first; others call CrossCheck directly to
 * feed it data with keys absent or null. The tests share one static IED list, and the one that
 * swaps the process-wide catalogue source must put it back.
 */
#include <gtest/gtest.h>

#include <string>

#include "project/contract/contract.h"
#include "project/diagram/diagram.h"
#include "project/test_util.h"

namespace project {
namespace {

using pyjson::Compact;
using pyjson::Decode;

// Bay1 has a writable position, a float measurement, a writable boolean and a CF counter, a
// double-point and a single-point control; i2 has no name and nothing else.
ListPtr IEDs() {
  // Decoded once and handed out by pointer, so a test must not change it. The empty name of i2 is
  // there for the duplicate component message, which then falls back to "This IED".
  static const ListPtr ieds = Decode(R"([
    {"id": "i1", "name": "Bay1",
     "signals": [{"ref": "LD0/XCBR1.Pos.stVal", "kind": "Dbpos", "fc": "ST", "writable": true},
                 {"ref": "LD0/MMXU1.A.phsA", "kind": "FLOAT32", "fc": "MX", "writable": true},
                 {"ref": "LD0/GGIO1.Ind1.stVal", "kind": "BOOLEAN", "fc": "ST", "writable": true},
                 {"ref": "LD0/GGIO1.Cnt.stVal", "kind": "INT32", "fc": "CF"}],
     "controls": [{"ref": "LD0/CSWI1.Pos", "cdc": "DPC"}, {"ref": "LD0/GGIO1.SPCSO1", "cdc": "SPC"}]},
    {"id": "i2", "name": "", "signals": [], "controls": []}])")
                                  .AsList();
  return ieds;
}

// The data text is pasted in as it stands and must be a complete JSON object. The id is not
// escaped, so keep it free of quotes.
std::string Node(const std::string& id, const std::string& data) {
  return R"({"id": ")" + id + R"(", "position": {"x": 0, "y": 0}, "data": )" + data + "}";
}

// The caller puts the commas between several nodes or edges; leaving out the edges gives an empty
// list.
std::string Diagram(const std::string& nodes, const std::string& edges = "") {
  return R"({"nodes": [)" + nodes + R"(], "edges": [)" + edges + "]}";
}

// Goes through the contract and then the cross-check. An accepted diagram comes back as JSON text,
// a refusal as its message behind a "coded validation: " prefix.
std::string Validated(const std::string& diagram) {
  return testing::Outcome([&] { return Value(ValidateDiagram(Decode(diagram), IEDs())); });
}

// Pass another ied to build a binding to an IED the list does not hold, such as "zz" or "gone".
std::string Src(const char* ref, const char* ied = "i1") {
  return std::string(R"({"ied_id": ")") + ied + R"(", "ref": ")" + ref + R"("})";
}

// Where a diagram breaks several rules at once, the expected message shows which rule is applied
// first, so reordering the checks in CrossCheck or CheckNode fails here.
TEST(CrossCheck, Refusals) {
  const std::string cb = Node("a", R"({"label": "Q0", "kind": "CB"})");
  const std::string wire_ab = R"({"id": "w", "source": "a", "target": "b"})";
  const std::string status =
      R"({"id": "s", "label": "Trip", "source": )" + Src("LD0/GGIO1.Ind1.stVal") + "}";
  // The extra text lands after the source, so it has to begin with its own comma, as in the case
  // that adds a scale of 0.0.
  auto row = [](const char* id, const char* ref, const char* extra = "") {
    return std::string(R"({"id": ")") + id + R"(", "label": "I", "source": )" + Src(ref) + extra +
           "}";
  };
  // A bare key and value to splice into a node's data. The point panel case shows that the kind is
  // refused before the unknown IED "zz" is looked up; the breaker case gets as far as the lookup.
  const std::string link = R"("goose_link": {"ied_id": "zz", "gocb_ref": "LD0/LLN0$GO$g"})";
  // The first case has a repeated node id, an unknown IED, a repeated wire id and a wire to a
  // missing node, yet expects only the node id message. The second mends the node ids, so the
  // repeated wire id comes out next.
  struct Case {
    std::string diagram;
    std::string want;
  } cases[] = {
      // Identifiers come before wires, wires before the nodes' own rules.
      {Diagram(cb + "," + Node("a", R"({"label": "Q1", "kind": "IED", "ied_id": "zz"})"),
               wire_ab + "," + wire_ab),
       "Equipment identifiers must be unique"},
      {Diagram(cb + "," + Node("b", R"({"label": "Q1", "kind": "CB"})"), wire_ab + "," + wire_ab),
       "Wire identifiers must be unique"},
      {Diagram(cb, wire_ab), "A wire references missing equipment"},
      {Diagram(Node("x", R"({"label": "A", "kind": "IED", "ied_id": "i1"})") + "," +
               Node("y", R"({"label": "B", "kind": "IED", "ied_id": "i1"})")),
       "Bay1 already has an IED component on this drawing. One component per IED: use the one "
       "that is there"},
      {Diagram(Node("x", R"({"label": "A", "kind": "IED", "ied_id": "zz"})") + "," +
               Node("y", R"({"label": "B", "kind": "IED", "ied_id": "zz"})")),
       "This IED already has an IED component on this drawing. One component per IED: use the "
       "one that is there"},
      {Diagram(Node("x", R"({"label": "A", "kind": "IED", "ied_id": "i2"})") + "," +
               Node("y", R"({"label": "B", "kind": "IED", "ied_id": "i2"})")),
       "This IED already has an IED component on this drawing. One component per IED: use the "
       "one that is there"},
      {Diagram(Node("a", R"({"label": "Q0", "kind": "CB", "relay_statuses": [)" + status + "]}")),
       "Only a relay accepts named status entries"},
      {Diagram(Node("a", R"({"label": "R", "kind": "RELAY", "relay_statuses": [)" + status + "," +
                             status + "]}")),
       "Relay status identifiers must be unique"},
      {Diagram(Node("a", R"({"label": "R", "kind": "RELAY", "relay_statuses": [{"id": "s",
                  "label": "Trip", "source": )" +
                             Src("LD0/NONE.stVal") + "}]}")),
       "A signal binding references an unknown signal"},
      {Diagram(Node("m", R"({"label": "M", "kind": "MEASUREMENT_LIST", "measurements": [)" +
                             row("r", "LD0/MMXU1.A.phsA") + "," + row("r", "LD0/MMXU1.A.phsA") +
                             "]}")),
       "Measurement identifiers must be unique"},
      {Diagram(Node("m", R"({"label": "M", "kind": "MEASUREMENT_LIST", "measurements": [)" +
                             row("r", "LD0/GGIO1.Ind1.stVal") + "]}")),
       "Measurement \"I\" needs a number signal (integer or float), but LD0/GGIO1.Ind1.stVal is "
       "BOOLEAN. Choose a measured value such as mag.f"},
      {Diagram(Node("m", R"({"label": "M", "kind": "MEASUREMENT_LIST", "measurements": [)" +
                             row("r", "LD0/MMXU1.A.phsA", R"(, "scale": 0.0)") + "]}")),
       "Measurement \"I\" has scale 0, so its shown value could never change. Use a scale such as "
       "1 or 0.001"},
      {Diagram(Node("v", R"({"label": "V", "kind": "VT", "measurements": [)" +
                             row("r", "LD0/MMXU1.A.phsA") + "]}")),
       "Only a measurement list accepts measurements"},
      {Diagram(Node("a", R"({"label": "Q0", "kind": "CB", "infeed_state": "dead"})")),
       "Only an infeed accepts infeed settings"},
      {Diagram(Node("j", R"({"label": "J", "kind": "JUNCTION", "goose_link": {"ied_id": "i1",
                  "gocb_ref": "LD0/LLN0$GO$g"}})")),
       "A junction is a drawing point, so it takes no GOOSE link"},
      {Diagram(Node("p", R"({"label": "P", "kind": "POINT_PANEL", )" + link + "}")),
       "A point panel sends GOOSE through its own points, so it takes no GOOSE link"},
      {Diagram(Node("a", R"({"label": "Q0", "kind": "CB", )" + link + "}")),
       "The GOOSE link uses an IED that is not in the project. Choose another IED or import it "
       "again"},
      {Diagram(Node("x", R"({"label": "A", "kind": "IED", "state_mapping": {"mode": "direct",
                  "source": )" +
                             Src("LD0/XCBR1.Pos.stVal") + "}}")),
       "An IED component shows a whole IED, so it has no state mapping. Use a breaker or a point "
       "panel for one signal"},
      // Refused by the component rule before the control binding rules are reached.
      {Diagram(Node("x", R"({"label": "A", "kind": "IED", "control_binding": )" +
                             Src("LD0/CSWI1.Pos") + "}")),
       "An IED component has no command. Its GOOSE messages are sent from its own sheet"},
      {Diagram(Node("x", R"({"label": "A", "kind": "IED", "ied_id": "zz"})")),
       "This IED component shows an IED that is not in the project. Choose another IED or import "
       "it again"},
  };
  // EXPECT_EQ goes on after a mismatch, so one run reports all failing cases, each with its
  // diagram.
  for (const Case& c : cases) {
    EXPECT_EQ(Validated(c.diagram), "coded validation: " + c.want) << c.diagram;
  }
}

// The near misses of the refusals. An absent and an empty ied_id both mean no IED, so x and y are
// not duplicates, and the INT32 counter passes as a number although its functional constraint is
// CF.
TEST(CrossCheck, Accepted) {
  // Two components without an IED, an integer measurement of any functional constraint, a
  // relay status on any signal, and handles that name nothing.
  const std::string diagram = Diagram(
      Node("x", R"({"label": "A", "kind": "IED"})") + "," +
          Node("y", R"({"label": "B", "kind": "IED", "ied_id": ""})") + "," +
          Node("m", R"({"label": "M", "kind": "MEASUREMENT_LIST", "measurements": [{"id": "r",
               "label": "N", "source": )" +
                        Src("LD0/GGIO1.Cnt.stVal") + "}]}") +
          "," +
          Node("r", R"({"label": "R", "kind": "RELAY", "relay_statuses": [{"id": "s",
               "label": "Cnt", "source": )" +
                        Src("LD0/GGIO1.Cnt.stVal") + "}]}") +
          "," + Node("v", R"({"label": "V", "kind": "VT", "measurements": []})"),
      R"({"id": "w", "source": "x", "target": "y", "sourceHandle": "nowhere"})");
  const std::string got = Validated(diagram);
  // A refusal would carry the word "coded" from its prefix, which no accepted diagram here
  // contains. ASSERT stops the test, because a message could not be decoded as JSON below.
  ASSERT_EQ(got.find("coded"), std::string::npos) << got;
  const Value v = Decode(got);
  const List& nodes = *v.AsObject()->Find("nodes")->AsList();
  // Node 4 is the VT with an empty measurement list: the list is accepted, and the key is then
  // gone from the result.
  EXPECT_EQ(Compact(*nodes[4].AsObject()->Find("data")).find("measurements"), std::string::npos);
}

// Normalisation straight on contract output shapes: what each kind gains and loses, in place.
TEST(CrossCheck, Normalisation) {
  // The data skips the contract, so a key can be truly absent. That separates the two measurement
  // list cases: an absent key becomes an empty list, while an explicit null stays null because
  // SettleMeasurements tests presence.
  struct Case {
    const char* data;
    const char* want;
  } cases[] = {
      {R"({"kind": "INFEED", "infeed_type": null, "infeed_state": null})",
       R"({"kind":"INFEED","infeed_type":"line","infeed_state":"live"})"},
      {R"({"kind": "INFEED", "infeed_type": "grid", "infeed_state": null})",
       R"({"kind":"INFEED","infeed_type":"grid","infeed_state":"live"})"},
      {R"({"kind": "CB", "infeed_type": null, "infeed_state": null, "goose_link": null})",
       R"({"kind":"CB"})"},
      {R"({"kind": "MEASUREMENT_LIST"})", R"({"kind":"MEASUREMENT_LIST","measurements":[]})"},
      {R"({"kind": "MEASUREMENT_LIST", "measurements": null})",
       R"({"kind":"MEASUREMENT_LIST","measurements":null})"},
      {R"({"kind": "VT", "measurements": [], "points": [], "ied_id": null})", R"({"kind":"VT"})"},
      {R"({"kind": "POINT_PANEL"})", R"({"kind":"POINT_PANEL","points":[],"ied_id":null})"},
      {R"({"kind": "IED", "points": []})", R"({"kind":"IED","ied_id":null})"},
      {R"({"kind": "CB", "tap_changer": null})", R"({"kind":"CB"})"},
  };
  for (const Case& c : cases) {
    ObjectPtr diagram = Decode(Diagram(Node("a", c.data))).AsObject();
    ObjectPtr got = CrossCheck(diagram, Lookup(IEDs()));
    // Compares pointers, not contents: CrossCheck must hand back the very object it was given. The
    // text comparison after it then proves that the change was made in place and that the key
    // order is right.
    EXPECT_EQ(got, diagram);
    EXPECT_EQ(Compact(*got->Find("nodes")->AsList()->front().AsObject()->Find("data")), c.want)
        << c.data;
  }
  // The default tap changer is appended as the last key, also in place of a null.
  const std::string defaults = Compact(Value(contract::TapChangerDefaults()));
  // The first input has no tap changer, so Set adds the key at the end, after label. The second
  // holds a null between kind and label, and Set fills that slot without moving it.
  for (const char* data : {R"({"kind": "TAP_TRANSFORMER", "label": "T"})",
                           R"({"kind": "TAP_TRANSFORMER", "tap_changer": null, "label": "T"})"}) {
    ObjectPtr diagram = Decode(Diagram(Node("t", data))).AsObject();
    // The returned pointer is ignored because the diagram itself has been changed.
    CrossCheck(diagram, Lookup(IEDs()));
    const Object& d =
        *diagram->Find("nodes")->AsList()->front().AsObject()->Find("data")->AsObject();
    const bool appended = d.entries().back().key == "tap_changer";
    // The input text contains "null" only in the second case, so the key is expected last for the
    // first input and not last for the second.
    EXPECT_EQ(appended, std::string(data).find("null") == std::string::npos) << data;
    EXPECT_EQ(Compact(*d.Find("tap_changer")), defaults);
  }
}

// Covers the three ways a node can be treated when a SettleSet is given: normalised and checked,
// skipped, or checked without normalisation.
TEST(CrossCheck, Scope) {
  // Node 0 names an IED that is gone; node 1 is the one being edited.
  const std::string stale = Node("a", R"({"kind": "CB", "label": "Q0", "infeed_type": null,
      "state_mapping": {"mode": "direct", "source": )" +
                                          Src("LD0/XCBR1.Pos.stVal", "gone") + "}}");
  // Both nodes carry a null infeed_type, which normalisation would remove, so its presence in the
  // output tells whether a node was written to.
  const std::string edited = Node("b", R"({"kind": "CB", "label": "Q1", "infeed_type": null})");
  auto run = [&](const std::string& nodes, bool only) {
    ObjectPtr diagram = Decode(Diagram(nodes)).AsObject();
    // Position 1 is the edited node; the second member decides whether node 0 is skipped or
    // checked as it stands.
    SettleSet settle{{1}, only};
    return testing::Outcome([&] { return Value(CrossCheck(diagram, Lookup(IEDs()), &settle)); });
  };
  // Node 0 keeps both its null infeed_type and its binding to the missing IED, which shows it was
  // passed over. Node 1 has lost the null key.
  EXPECT_EQ(run(stale + "," + edited, true),
            R"({"nodes":[{"id":"a","position":{"x":0,"y":0},"data":{"kind":"CB","label":"Q0",)"
            R"("infeed_type":null,"state_mapping":{"mode":"direct","source":{"ied_id":"gone",)"
            R"("ref":"LD0/XCBR1.Pos.stVal"}}}},{"id":"b","position":{"x":0,"y":0},"data":)"
            R"({"kind":"CB","label":"Q1"}}],"edges":[]})");
  // Without the only flag the binding rules reach node 0 as well, and its missing IED refuses the
  // whole diagram.
  EXPECT_EQ(run(stale + "," + edited, false),
            "coded validation: A signal binding references an unknown IED");
  // The only flag narrows the rules of single nodes, not those of the whole drawing: two nodes
  // with id "b" are still refused.
  EXPECT_EQ(run(Node("b", R"({"kind": "CB"})") + "," + edited, true),
            "coded validation: Equipment identifiers must be unique");
}

// Runs the link check first with the default catalogue and then with an installed source, to prove
// that CatalogOf asks the source.
TEST(CrossCheck, GooseLinkThroughCatalogue) {
  const ObjectPtr data = Decode(R"({"kind": "CB", "goose_link": {"ied_id": "i1",
      "gocb_ref": "LD0/LLN0$GO$g", "mode": "one", "one": "LD0/GGIO1.Ind1.stVal"}})")
                             .AsObject();
  // Bay1 publishes nothing, so the link's message is refused by the catalogue's own check.
  std::string got = testing::Outcome([&] {
    CheckGooseLink(*data, "CB", Lookup(IEDs()));
    return Value();
  });
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // Whatever the catalogue's check adds after the message name is left open.
  EXPECT_EQ(got.rfind("coded validation: Bay1 does not send the GOOSE message LD0/LLN0$GO$g", 0),
            0u)
      << got;
  int asked = 0;
  // The lambda captures the local counter by reference, so it must not stay installed after this
  // test returns.
  GooseCatalogSource old = SetGooseCatalogSource([&](const ObjectPtr& ied) {
    ++asked;
    return goosemsg::Build(*ied);
  });
  // The installed source builds from the same IED, so the link is refused again. EXPECT_THROW goes
  // on after a failure, so the line that restores the old source is still reached.
  EXPECT_THROW(CheckGooseLink(*data, "CB", Lookup(IEDs())), apperr::Error);
  SetGooseCatalogSource(old);
  // One link check asks for exactly one catalogue. The old source is already back, so the null
  // link call below could not raise this count.
  EXPECT_EQ(asked, 1);
  // A missing or null link is never looked at.
  CheckGooseLink(*Decode(R"({"goose_link": null})").AsObject(), "JUNCTION", Lookup(IEDs()));
}

// Every contract fault of the diagram, in walk order with its location; the cross-check does not
// run (the duplicate node id would be its first refusal).
TEST(ValidateDiagram, ContractFaultsInOrder) {
  // Faults are spread over both nodes and the wire, so the order is visible: nodes before edges,
  // and in node 1 the position before the data. The nested measurement shows that a location can
  // run through a list index.
  const std::string diagram = Diagram(
      Node("a", R"({"label": "", "kind": "CB", "rotation": "x"})") + "," +
          R"({"id": "a", "position": {"x": 1e9, "y": 0}, "data": {"label": "Q", "kind": "ZZ",
              "measurements": [{"id": "m", "label": "I"}]}})",
      R"({"id": "w", "source": "a"})");
  try {
    ValidateDiagram(Decode(diagram), IEDs());
    FAIL() << "accepted";
  } catch (const contract::ContractError& e) {
    std::string got;
    for (const Value& d : *e.Details()) {
      // Each fault becomes one line with its location path and its type, so a missing, extra or
      // misplaced fault shows up in a single string comparison. Message wording is not compared.
      got += Compact(*d.AsObject()->Find("loc")) + " " + Text(d, "type") + "\n";
    }
    EXPECT_EQ(got,
              "[\"nodes\",0,\"data\",\"label\"] string_too_short\n"
              "[\"nodes\",0,\"data\",\"rotation\"] int_parsing\n"
              "[\"nodes\",1,\"position\",\"x\"] less_than_equal\n"
              "[\"nodes\",1,\"data\",\"kind\"] literal_error\n"
              "[\"nodes\",1,\"data\",\"measurements\",0,\"source\"] missing\n"
              "[\"edges\",0,\"target\"] missing\n");
  }
}

TEST(NodeDataDiagram, ChecksOnlyTheEditedNode) {
  // Uses validated output as the stored diagram, which is what an edit with same_ieds set to true
  // relies on.
  const ObjectPtr stored =
      ValidateDiagram(Decode(Diagram(Node("a", R"({"label": "Q0", "kind": "CB"})") + "," +
                                         Node("b", R"({"label": "Q1", "kind": "CB"})"),
                                     R"({"id": "w", "source": "a", "target": "b"})")),
                      IEDs());
  // A text snapshot taken before the edit. Comparing it afterwards shows that neither merging nor
  // normalising wrote through to the stored diagram.
  const std::string before = Compact(Value(stored));
  // The new data names no kind, so the edit is valid only because MergedNode keeps the keys that
  // the new data leaves out, here kind "CB".
  const ObjectPtr data =
      Decode(R"({"label": "Q1 renamed", "control_binding": )" + Src("LD0/CSWI1.Pos") + "}")
          .AsObject();
  ObjectPtr edited = NodeDataDiagram(*stored, "b", *data, Lookup(IEDs()), true);
  EXPECT_EQ(Compact(Value(stored)), before);
  const List& old_nodes = *stored->Find("nodes")->AsList();
  const List& new_nodes = *edited->Find("nodes")->AsList();
  // Pointer equality: the untouched node is the same object in both diagrams, and the edge list
  // below is shared in the same way.
  EXPECT_EQ(new_nodes[0].AsObject(), old_nodes[0].AsObject());
  EXPECT_EQ(edited->Find("edges")->AsList(), stored->Find("edges")->AsList());
  const Object& d = *new_nodes[1].AsObject()->Find("data")->AsObject();
  EXPECT_EQ(Compact(*d.Find("label")), "\"Q1 renamed\"");
  EXPECT_EQ(Compact(*d.Find("control_binding")), R"({"ied_id":"i1","ref":"LD0/CSWI1.Pos"})");
  // The label is changed by the edit but keeps its place as the first key.
  EXPECT_EQ(d.entries().front().key, "label");

  // Two faults of the new data come back together, located at the node.
  const ObjectPtr bad = Decode(R"({"label": "", "rotation": "x"})").AsObject();
  try {
    NodeDataDiagram(*stored, "b", *bad, Lookup(IEDs()), true);
    FAIL() << "accepted";
  } catch (const contract::ContractError& e) {
    // ASSERT guards the two indexed reads below it.
    ASSERT_EQ(e.Details()->size(), 2u);
    // The 1 is the node's index in the diagram, passed to ValidateNodeAt, so the location reads as
    // if the whole diagram had been validated.
    EXPECT_EQ(Compact(*(*e.Details())[0].AsObject()->Find("loc")), R"(["nodes",1,"data","label"])");
    EXPECT_EQ(Compact(*(*e.Details())[1].AsObject()->Find("loc")),
              R"(["nodes",1,"data","rotation"])");
  }
  // With other IEDs, node a's binding is stale: an edit of b alone passes only when the IEDs
  // are the ones the diagram was checked against.
  const ObjectPtr bound = NodeDataDiagram(*stored, "a", *data, Lookup(IEDs()), true);
  // IED i1 is still there but has lost its controls, so LD0/CSWI1.Pos no longer has anything
  // behind it.
  const ListPtr others = Decode(R"([{"id": "i1", "name": "Bay1", "controls": []}])").AsList();
  const ObjectPtr relabel = Decode(R"({"label": "Q1 again"})").AsObject();
  // The same edit of b is run twice and only the flag differs: true skips node a, while false
  // checks a too and meets its stale binding.
  EXPECT_NO_THROW(NodeDataDiagram(*bound, "b", *relabel, Lookup(others), true));
  EXPECT_THROW(NodeDataDiagram(*bound, "b", *relabel, Lookup(others), false), apperr::Error);
  // A binding the IEDs cannot back is the cross-check's refusal.
  const ObjectPtr unknown =
      Decode(R"({"control_binding": )" + Src("LD0/CSWI1.Pos", "zz") + "}").AsObject();
  // The edited node is checked in full even when same_ieds is true. Only the prefix is compared,
  // which tells a coded refusal from a success and leaves the wording open.
  EXPECT_EQ(testing::Outcome([&] {
              return Value(NodeDataDiagram(*stored, "b", *unknown, Lookup(IEDs()), true));
            }).rfind("coded validation: ", 0),
            0u);
}

}  // namespace
}  // namespace project
