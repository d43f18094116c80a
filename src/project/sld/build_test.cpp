#include "project/sld/build.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "apperr/error.h"
#include "project/contract/contract.h"

namespace project::sld {
namespace {

using pyjson::Compact;
using pyjson::Value;

struct Topo {
  scl::Topology t;
  scl::Equipment& Add(const std::string& name, const std::string& type,
                      std::vector<std::string> terminals, int bay = 0) {
    scl::Equipment e;
    e.path = "S/V/B" + std::to_string(bay) + "/" + name;
    e.name = name;
    e.type = type;
    e.bay = bay;
    e.bay_name = "B" + std::to_string(bay);
    e.terminals = std::move(terminals);
    t.equipment.push_back(std::move(e));
    return t.equipment.back();
  }
  void Node(const std::string& path, int bay, std::optional<double> bus_y = std::nullopt) {
    scl::ConnectivityNode n;
    n.path = path;
    n.name = path;
    n.bay = bay;
    n.bay_name = "B" + std::to_string(bay);
    n.bus_y = bus_y;
    t.nodes[path] = n;
  }
};

const pyjson::Object& NodeById(const Built& b, const std::string& id) {
  for (const Value& n : b.nodes)
    if (n.AsObject()->Find("id")->AsString() == id) return *n.AsObject();
  throw std::runtime_error("no node " + id);
}

std::string Position(const Value& node) { return Compact(*node.AsObject()->Find("position")); }
std::string Kind(const Value& node) {
  return node.AsObject()->Find("data")->AsObject()->Find("kind")->AsString();
}

// A busbar with three breakers, an earth switch below the first, a current transformer without
// terminals, and items that get no symbol.
TEST(BuildDiagram, AutomaticLayoutOfABusbar) {
  Topo s;
  s.Node("BB", 9);
  s.Node("n1", 0);
  s.Add("Q1", "CBR", {"BB", "n1"});
  s.Add("", "DIS", {"n1", "grounded"});
  s.Add("Q2", "CBR", {"BB"});
  s.Add("Q3", "CBR", {"BB"});
  s.Add("T1", "CTR", {});
  s.Add("G1", "GEN", {"BB"});
  s.t.other.push_back({"S/V/TR1", "PowerTransformer", "PTR"});
  s.t.diagnostics.push_back("from the reader");

  Built b = BuildDiagram(s.t, "src1");
  EXPECT_EQ(b.layout, "automatic");
  EXPECT_EQ(b.diagnostics, std::vector<std::string>{"from the reader"});
  EXPECT_EQ(
      Compact(Value(pyjson::NewList(b.skipped))),
      R"([{"path":"S/V/B0/G1","type":"GEN","reason":"Trevalinor has no symbol for this equipment type yet"},)"
      R"({"path":"S/V/TR1","type":"PowerTransformer","reason":"Trevalinor has no symbol for this equipment type yet"}])");
  ASSERT_EQ(b.nodes.size(), 8u);  // five symbols, three junctions
  const std::string q1 = NodeID("src1", "S/V/B0/Q1");
  const std::string es = NodeID("src1", "S/V/B0/");
  EXPECT_EQ(Compact(Value(NodeById(b, q1).Find("data")->AsObject())),
            R"({"label":"Q1","kind":"CB","rotation":0})");
  EXPECT_EQ(Compact(Value(NodeById(b, es).Find("data")->AsObject())),
            R"({"label":"ES","kind":"ES","rotation":0})");
  // Grid y 2.5 and 5.0 at scale 90, snapped to 20: 220 and 440 (22.5 rounds to even).
  EXPECT_EQ(Position(b.nodes[0]), R"({"x":0,"y":220})");
  EXPECT_EQ(Position(b.nodes[1]), R"({"x":0,"y":440})");
  EXPECT_EQ(Position(b.nodes[2]), R"({"x":180,"y":220})");
  EXPECT_EQ(Position(b.nodes[3]), R"({"x":360,"y":220})");
  EXPECT_EQ(Position(b.nodes[4]), R"({"x":540,"y":220})");
  // The bus line at 0.5 x 90 = 45, far from the anchors: junctions above each anchor's x.
  for (int i = 5; i < 8; ++i) EXPECT_EQ(Kind(b.nodes[i]), "JUNCTION");
  EXPECT_EQ(Position(b.nodes[5]), R"({"x":34.0,"y":25.0})");
  EXPECT_EQ(Position(b.nodes[6]), R"({"x":214.0,"y":25.0})");
  EXPECT_EQ(Position(b.nodes[7]), R"({"x":394.0,"y":25.0})");
  EXPECT_EQ(b.nodes[5].AsObject()->Find("data")->AsObject()->Find("label")->AsString(), "B9/BB");
  EXPECT_EQ(b.nodes[5].AsObject()->Find("id")->AsString(), NodeID("src1", "BB#54"));

  ASSERT_EQ(b.edges.size(), 6u);
  const std::string j54 = NodeID("src1", "BB#54"), j234 = NodeID("src1", "BB#234");
  auto wire = [](const Value& w) {
    const auto& o = *w.AsObject();
    return o.Find("source")->AsString() + " " + o.Find("sourceHandle")->AsString() + " " +
           o.Find("target")->AsString() + " " + o.Find("targetHandle")->AsString();
  };
  EXPECT_EQ(wire(b.edges[0]), j54 + " east " + j234 + " west");
  EXPECT_EQ(wire(b.edges[2]), j54 + " south " + q1 + " north");
  EXPECT_EQ(wire(b.edges[5]), q1 + " south " + es + " north");
  EXPECT_EQ(b.edges[0].AsObject()->Find("id")->AsString(),
            NodeID("src1", "wire|" + std::min(j54, j234) + "|" + std::max(j54, j234)));
  EXPECT_EQ(b.equipment.at(q1).name, "Q1");

  // The drawing passes the diagram contract, and a rebuild gives the same ids.
  EXPECT_NO_THROW(contract::ValidateDiagram(Value(b.Diagram())));
  EXPECT_EQ(Compact(Value(BuildDiagram(s.t, "src1").Diagram())), Compact(Value(b.Diagram())));
  EXPECT_NE(BuildDiagram(s.t, "src2").nodes[0].AsObject()->Find("id")->AsString(), q1);
}

TEST(BuildDiagram, OneEndedNodeAndRepeatedWires) {
  Topo s;
  s.Node("n", 0);
  s.Add("Q1", "CBR", {"n"});
  Built b = BuildDiagram(s.t, "k");
  // Grid (0, 1) at scale 90: y = 20 x round(4.5) = 80, anchor y 145, junction 115 above.
  EXPECT_EQ(Position(b.nodes[0]), R"({"x":0,"y":80})");
  ASSERT_EQ(b.nodes.size(), 2u);
  EXPECT_EQ(Position(b.nodes[1]), R"({"x":34.0,"y":10.0})");
  ASSERT_EQ(b.edges.size(), 1u);

  Topo twice;
  twice.Node("n1", 0);
  twice.Node("n2", 0);
  twice.Add("A", "CBR", {"n1", "n2"});
  twice.Add("B", "CBR", {"n1", "n2"});
  Built t = BuildDiagram(twice.t, "k");
  EXPECT_EQ(t.nodes.size(), 2u);
  EXPECT_EQ(t.edges.size(), 1u);
}

TEST(ScaleFor, Figures) {
  EXPECT_EQ(ScaleFor({{0, 0}, {1, 1}}), 150);
  EXPECT_EQ(ScaleFor({{0, 0}, {10, 10}}), 90);
  EXPECT_EQ(ScaleFor({{0, 0}, {0, 0}}), 0);
  EXPECT_EQ(ScaleFor({{0, 0}, {0.5, 0.5}}), 300);  // need 296, rounded up to 300
  EXPECT_EQ(ScaleFor({{0, 0}}), 90);
}

struct CoordinateCase {
  const char* name;
  std::optional<std::pair<double, double>> first, second;
  const char* layout;
  const char* diagnostic;  // nullptr: none
};

TEST(BuildDiagram, DrawingCoordinates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const CoordinateCase cases[] = {
      {"both", std::pair{0.0, 0.0}, std::pair{10.0, 10.0}, "esld", nullptr},
      {"none", std::nullopt, std::nullopt, "automatic", nullptr},
      {"some", std::pair{0.0, 0.0}, std::nullopt, "automatic",
       "Only some equipment has drawing coordinates; the automatic layout was used"},
      {"nan", std::pair{0.0, 0.0}, std::pair{nan, 1.0}, "automatic",
       "Only some equipment has drawing coordinates; the automatic layout was used"},
      {"all infinite", std::pair{inf, 0.0}, std::pair{0.0, -inf}, "automatic", nullptr},
      {"overlap", std::pair{3.0, 4.0}, std::pair{3.0, 4.0}, "automatic",
       "Drawing coordinates in the SCD overlap; the automatic layout was used"},
      {"outside", std::pair{0.0, 0.0}, std::pair{2000.0, 10.0}, "automatic",
       "Drawing coordinates in the SCD lie outside the drawing area; the automatic layout was "
       "used"},
  };
  for (const auto& tc : cases) {
    Topo s;
    s.Node("n", 0);
    s.Add("A", "CBR", {"n"}).esld = tc.first;
    s.Add("B", "CBR", {"n"}).esld = tc.second;
    Built b = BuildDiagram(s.t, "k");
    EXPECT_EQ(b.layout, tc.layout) << tc.name;
    if (tc.diagnostic) {
      EXPECT_EQ(b.diagnostics, std::vector<std::string>{tc.diagnostic}) << tc.name;
    } else {
      EXPECT_TRUE(b.diagnostics.empty()) << tc.name;
    }
    EXPECT_NO_THROW(contract::ValidateDiagram(Value(b.Diagram()))) << tc.name;
    if (std::string(tc.name) == "both") {
      EXPECT_EQ(Position(b.nodes[1]), R"({"x":900,"y":900})");
    }
  }
}

// Bus lines of nodes with three pieces of equipment: the file's bus height, else the middle of
// the largest gap between anchor heights, else 105 above equal heights.
TEST(BuildDiagram, BusLineHeights) {
  struct Case {
    std::optional<double> bus_y;
    double y1, y2, y3;  // drawing y of the three (x 0, 2, 4)
    const char* junction0;
  } cases[] = {
      {0.0, 0, 0, 0, R"({"x":128.0,"y":-20.0})"},  // within 85: 94 to the right
      {std::nullopt, 0, 200.0 / 90, 300.0 / 90, R"({"x":34.0,"y":145.0})"},  // anchors 65/265/365
      {std::nullopt, 0, 100.0 / 90, 200.0 / 90, R"({"x":34.0,"y":195.0})"},  // equal gaps
      {std::nullopt, 0, 0, 0, R"({"x":34.0,"y":-60.0})"},  // equal heights: 65 - 105
  };
  for (const auto& tc : cases) {
    Topo s;
    s.Node("n", 0, tc.bus_y);
    s.Add("A", "CBR", {"n"}).esld = std::pair{0.0, tc.y1};
    s.Add("B", "CBR", {"n"}).esld = std::pair{2.0, tc.y2};
    s.Add("C", "CBR", {"n"}).esld = std::pair{4.0, tc.y3};
    Built b = BuildDiagram(s.t, "k");
    ASSERT_EQ(b.layout, "esld");
    ASSERT_EQ(b.nodes.size(), 6u);
    EXPECT_EQ(Position(b.nodes[3]), tc.junction0) << tc.y2;
    EXPECT_EQ(b.edges.size(), 5u);
  }
}

TEST(BuildDiagram, Limits) {
  Topo s;
  for (int i = 0; i < 2000; ++i) s.Add("T" + std::to_string(i), "CTR", {});
  EXPECT_EQ(BuildDiagram(s.t, "k").nodes.size(), 2000u);
  s.Add("extra", "VTR", {});
  try {
    BuildDiagram(s.t, "k");
    FAIL();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.message(),
              "This substation needs 2001 symbols and 0 wires; the diagram limit is 2000 symbols "
              "and 5000 wires");
  }
}

}  // namespace
}  // namespace project::sld
