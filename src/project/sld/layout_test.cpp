#include "project/sld/layout.h"

#include <gtest/gtest.h>

namespace project::sld {
namespace {

scl::Equipment Eq(std::string path, int level, int bay, std::vector<std::string> terminals) {
  scl::Equipment e;
  e.path = std::move(path);
  e.name = e.path;
  e.type = "CBR";
  e.level = level;
  e.bay = bay;
  e.terminals = std::move(terminals);
  return e;
}

scl::ConnectivityNode Node(std::string path, int level, int bay) {
  scl::ConnectivityNode n;
  n.path = std::move(path);
  n.name = n.path;
  n.level = level;
  n.bay = bay;
  return n;
}

struct Fixture {
  std::vector<scl::Equipment> equipment;
  NodeMap nodes;
  std::vector<const scl::Equipment*> Drawn() const {
    std::vector<const scl::Equipment*> out;
    for (const auto& e : equipment) out.push_back(&e);
    return out;
  }
  void AddNode(const std::string& path, int level, int bay) {
    nodes[path] = Node(path, level, bay);
  }
};

TEST(TerminalGraph, OrderAndAttachedOnce) {
  Fixture f;
  f.equipment = {Eq("a", 0, 0, {"n1", "n2", "n1"}), Eq("b", 0, 0, {"", "grounded", "n2"})};
  TerminalGraph g = BuildTerminalGraph(f.Drawn());
  EXPECT_EQ(g.order, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(g.attached.at("n1"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(g.attached.at("n2"), (std::vector<std::string>{"a", "b"}));
}

// One busbar (declared in a bay without equipment) feeding two bays: the layout's worked
// figures.
TEST(AutoPositions, WorkedFigures) {
  Fixture f;
  f.AddNode("BB", 0, 9);
  for (const char* n : {"n1", "n2", "n3", "n4"}) f.AddNode(n, 0, 0);
  f.AddNode("m1", 0, 1);
  f.equipment = {Eq("q1", 0, 0, {"BB", "n1"}), Eq("q2", 0, 0, {"BB", "n2"}),
                 Eq("q3", 0, 0, {"BB", "n3"}), Eq("d1", 0, 0, {"n1", "n4"}),
                 Eq("r1", 0, 1, {"BB", "m1"})};
  auto drawn = f.Drawn();
  TerminalGraph g = BuildTerminalGraph(drawn);
  EXPECT_EQ(BusNodes(drawn, g, f.nodes), (std::vector<std::string>{"BB"}));
  AutoLayout a = AutoPositions(drawn, g, f.nodes);
  EXPECT_EQ(a.bus_heights.size(), 1u);
  EXPECT_DOUBLE_EQ(a.bus_heights.at("BB"), 0.5);
  auto at = [&](const char* p) { return std::make_pair(a.positions.at(p).x, a.positions.at(p).y); };
  EXPECT_EQ(at("q1"), std::make_pair(0.0, 2.5));
  EXPECT_EQ(at("q2"), std::make_pair(2.0, 2.5));
  EXPECT_EQ(at("q3"), std::make_pair(4.0, 2.5));
  EXPECT_EQ(at("d1"), std::make_pair(0.0, 5.0));
  EXPECT_EQ(at("r1"), std::make_pair(7.0, 2.5));
}

TEST(BusNodes, BaysDecide) {
  Fixture f;
  f.AddNode("lonely", 0, 3);  // a bay without equipment: a busbar even with one equipment
  f.AddNode("across", 0, 0);  // joins bays 0 and 1
  f.AddNode("inside", 0, 0);  // two pieces of one bay
  f.AddNode("lv", 1, 0);      // two pieces of level 1, bay 0
  f.equipment = {Eq("a", 0, 0, {"lonely", "across", "inside"}), Eq("b", 0, 1, {"across"}),
                 Eq("c", 0, 0, {"inside"}), Eq("d", 1, 0, {"lv"}), Eq("e", 1, 0, {"lv"})};
  auto drawn = f.Drawn();
  TerminalGraph g = BuildTerminalGraph(drawn);
  EXPECT_EQ(BusNodes(drawn, g, f.nodes), (std::vector<std::string>{"lonely", "across"}));
}

TEST(Depths, FirstEquipmentAndUnreachedWalks) {
  Fixture f;
  f.AddNode("BB", 0, 9);
  f.AddNode("x", 0, 0);
  f.AddNode("y", 0, 0);
  f.AddNode("z", 0, 0);
  // a is first in the list and not a seed: depth 0 although BB reaches it over b.
  // c and d hang on no busbar: a new walk from c.
  f.equipment = {Eq("a", 0, 0, {"x"}), Eq("b", 0, 0, {"BB", "x"}), Eq("c", 0, 0, {"y"}),
                 Eq("d", 0, 0, {"y", "z"}), Eq("e", 0, 0, {"z"})};
  auto drawn = f.Drawn();
  TerminalGraph g = BuildTerminalGraph(drawn);
  auto buses = BusNodes(drawn, g, f.nodes);
  auto d = Depths(drawn, g, buses);
  EXPECT_EQ(d.at("a"), 0);
  EXPECT_EQ(d.at("b"), 0);
  EXPECT_EQ(d.at("c"), 0);
  EXPECT_EQ(d.at("d"), 1);
  EXPECT_EQ(d.at("e"), 2);
}

TEST(AutoPositions, LevelsWithOnlyBusbarsAndNoBusbar) {
  Fixture f;
  f.AddNode("BB0", 0, 5);  // level 0 has only this busbar; its equipment sits on level 1
  f.AddNode("n", 1, 0);
  f.equipment = {Eq("a", 1, 0, {"BB0", "n"}), Eq("b", 1, 0, {"n"})};
  auto drawn = f.Drawn();
  TerminalGraph g = BuildTerminalGraph(drawn);
  AutoLayout a = AutoPositions(drawn, g, f.nodes);
  EXPECT_DOUBLE_EQ(a.bus_heights.at("BB0"), 0.5);
  // Level 0: base 2.5, no bays, so level 1 starts at 2.5 + 4.5 = 7 with no busbar: base 8.
  EXPECT_DOUBLE_EQ(a.positions.at("a").y, 8.0);
  // n joins one bay: no busbar, so b lies one step deeper, below a.
  EXPECT_DOUBLE_EQ(a.positions.at("b").y, 10.5);
  EXPECT_DOUBLE_EQ(a.positions.at("b").x, 0.0);
}

}  // namespace
}  // namespace project::sld
