#include <gtest/gtest.h>

#include "runtime/plant/plant.h"
#include "runtime/plant/test_fixture.h"

namespace runtime::plant {
namespace {

using pyjson::Value;

std::string Nodes(Sections& s) { return pyjson::Compact(Value(s.Describe().nodes)); }
std::string Edges(Sections& s) { return pyjson::Compact(Value(s.Describe().edges)); }
std::string Hints(Sections& s) { return pyjson::Compact(Value(s.SwitchingHints())); }

void SetData(const pyjson::ObjectPtr& diagram, const std::string& id, const std::string& key,
             Value v) {
  for (auto& n : *diagram->Find("nodes")->AsList()) {
    if (n.AsObject()->Find("id")->AsString() == id) {
      n.AsObject()->Find("data")->AsObject()->Set(key, std::move(v));
    }
  }
}

TEST(PlantTopologyTest, FeedBehindBreakerByPosition) {
  auto d = Fixture("feed.json");
  const struct {
    Value position;
    std::string bus;
  } cases[] = {
      {2, "live"},         {2.0, "live"},           {1, "dead"},         {true, "dead"},
      {1.0, "dead"},       {Value(), "maybe_live"}, {0, "maybe_live"},   {3, "maybe_live"},
      {"2", "maybe_live"}, {false, "maybe_live"},   {2.5, "maybe_live"},
  };
  for (const auto& c : cases) {
    auto s = NewSections(*d, {{"cb1", c.position}});
    EXPECT_EQ(s.State("bus"), c.bus) << pyjson::Compact(c.position);
  }
  auto none = NewSections(*d, {});
  EXPECT_EQ(none.State("bus"), "maybe_live");
  // The relay wire is no wire; the unwired feeds are listed, the unwired breaker is not.
  EXPECT_EQ(Edges(none), R"({"w1":"live","w2":"maybe_live"})");
  EXPECT_EQ(Nodes(none), R"({"in":["live"],"cb1":["live","maybe_live"],"bus":["maybe_live"],)"
                         R"("spare":["live"],"off":["dead"]})");
  EXPECT_EQ(none.wires().size(), 2u);
  EXPECT_EQ(none.State("never:a"), "dead");

  auto open = NewSections(*d, {{"cb1", 1}});
  EXPECT_EQ(Nodes(open), R"({"in":["live"],"cb1":["live","dead"],"bus":["dead"],"spare":["live"],)"
                         R"("off":["dead"]})");
}

TEST(PlantTopologyTest, EarthingAndEarthFault) {
  auto d = Fixture("earth.json");
  {
    auto s = NewSections(*d, {{"cb1", 2}, {"es1", 2}});
    EXPECT_EQ(s.State("bus"), "earth_fault");
    // The earthing switch keeps its two sides apart.
    EXPECT_EQ(s.State("far"), "earthed");
    EXPECT_EQ(Nodes(s), R"({"in":["earth_fault"],"cb1":["earth_fault"],"bus":["earth_fault"],)"
                        R"("es1":["earth_fault","earthed"],"far":["earthed"]})");
    EXPECT_EQ(Hints(s), "{}");
  }
  {
    auto s = NewSections(*d, {{"cb1", 1}, {"es1", 2}});
    EXPECT_EQ(s.State("bus"), "earthed");
    EXPECT_EQ(pyjson::Compact(Value(s.Describe().nodes->Get("cb1").value())),
              R"(["live","earthed"])");
    EXPECT_EQ(Hints(s),
              R"({"cb1":{"open":[],"close":[{"code":"earth","related":[],"text":"One side is )"
              R"(earthed and the other side has power. Closing causes an earth fault. Open the )"
              R"(earth switch first."}]}})");
  }
  {
    auto s = NewSections(*d, {{"cb1", 2}, {"es1", 1}});
    EXPECT_EQ(s.State("far"), "dead");
    EXPECT_EQ(Hints(s),
              R"({"es1":{"open":[],"close":[{"code":"earth","related":[],"text":"This part may )"
              R"(have power. Closing the earth switch causes an earth fault. Open the switches )"
              R"(that feed it first."}]}})");
  }
  {
    // Possibly live behind a breaker of unknown position: the same hint.
    auto s = NewSections(*d, {{"es1", 0}});
    EXPECT_EQ(s.State("bus"), "maybe_live");
    EXPECT_EQ(s.SwitchingHints()->Keys(), std::vector<std::string>{"es1"});
  }
  {
    auto s = NewSections(*d, {{"cb1", 1}, {"es1", 1}});
    EXPECT_EQ(Hints(s), "{}");
  }
}

TEST(PlantTopologyTest, TransformerPassesEnergisationNotEarthing) {
  auto d = Fixture("transformer.json");
  {
    auto s = NewSections(*d, {});
    EXPECT_EQ(s.State("hv"), "live");
    EXPECT_EQ(s.State("lv"), "live");
    EXPECT_EQ(pyjson::Compact(Value(s.Describe().nodes->Get("t1").value())), R"(["live"])");
  }
  SetData(d, "in_hv", "infeed_state", "dead");
  SetData(d, "in_lv", "infeed_state", "live");
  {
    auto s = NewSections(*d, {});
    EXPECT_EQ(s.State("hv"), "live");
  }
  SetData(d, "in_lv", "infeed_state", "dead");
  {
    auto s = NewSections(*d, {{"es1", 2}});
    EXPECT_EQ(s.State("lv"), "earthed");
    EXPECT_EQ(s.State("hv"), "dead");
  }
  SetData(d, "in_hv", "infeed_state", Value());
  {
    auto s = NewSections(*d, {{"es1", 2}});
    EXPECT_EQ(s.State("lv"), "earth_fault");
    EXPECT_EQ(s.State("hv"), "live");
  }
}

TEST(PlantTopologyTest, RepeatedIdsReplaceInPlaceAndKeepJoins) {
  auto d = Fixture("duplicates.json");
  auto s = NewSections(*d, {});
  ASSERT_EQ(s.nodes().size(), 4u);
  EXPECT_EQ(s.nodes()[1].id, "x");
  EXPECT_EQ(s.nodes()[1].kind, "JUNCTION");
  ASSERT_EQ(s.wires().size(), 2u);
  EXPECT_EQ(s.wires()[1].ends[0], "j2");
  // j2 is live only through the join of the first, replaced w2.
  EXPECT_EQ(Edges(s), R"({"w1":"live","w2":"live"})");
  EXPECT_EQ(Nodes(s), R"({"in":["live"],"x":["live"],"j1":["live"],"j2":["live"]})");
  EXPECT_EQ(s.Points("x"), std::vector<std::string>{"x"});
  EXPECT_TRUE(s.Points("nowhere").empty());
}

TEST(PlantSwitchingHintsTest, LoadAndUnknownBreakers) {
  auto d = Fixture("hints.json");
  const std::string load =
      R"({"code":"load","related":["cb1"],"text":"Open Q0 first: a disconnector must not )"
      R"(switch load current."})";
  const std::string unknown =
      R"({"code":"unknown","related":["cb1"],"text":"The position of Q0 is unknown. Check )"
      R"(that it is open first."})";
  {
    // ds1 reaches cb1 through a junction and a CT, and ds3 but not cb3 behind it; ds4 reaches
    // cb1 at both terminals and lists it once; the unwired ds9 has no entry.
    auto s = NewSections(*d, {{"cb1", 2}, {"cb3", 1}});
    auto h = s.SwitchingHints();
    EXPECT_EQ(h->Keys(), (std::vector<std::string>{"ds1", "ds3", "ds4"}));
    const std::string both = "{\"open\":[" + load + "],\"close\":[" + load + "]}";
    EXPECT_EQ(pyjson::Compact(h->Get("ds1").value()), both);
    EXPECT_EQ(pyjson::Compact(h->Get("ds4").value()), both);
    EXPECT_EQ(pyjson::Compact(h->Get("ds3").value()), both);
  }
  {
    auto s = NewSections(*d, {{"cb3", 1}});
    auto h = s.SwitchingHints();
    EXPECT_EQ(pyjson::Compact(h->Get("ds1").value()),
              "{\"open\":[" + unknown + "],\"close\":[" + unknown + "]}");
  }
  {
    auto s = NewSections(*d, {{"cb1", 1}, {"cb3", 1}});
    EXPECT_EQ(Hints(s), "{}");
  }
  {
    // cb3 without a row: ds3 names both breakers in walk order, cb3 first.
    auto s = NewSections(*d, {{"cb1", 1}});
    EXPECT_EQ(Hints(s),
              R"({"ds3":{"open":[{"code":"unknown","related":["cb3"],"text":"The position of )"
              R"(Q30 is unknown. Check that it is open first."}],"close":[{"code":"unknown",)"
              R"("related":["cb3"],"text":"The position of Q30 is unknown. Check that it is open )"
              R"(first."}]}})");
  }
}

TEST(PlantSwitchingHintsTest, UnlabelledBreakerLeavesTwoBlanks) {
  auto d = pyjson::Decode(R"({"nodes":[{"id":"cb","data":{"kind":"CB"}},
      {"id":"ds","data":{"kind":"DS"}}],"edges":[{"id":"w","source":"cb","target":"ds"}]})");
  auto s = NewSections(*d.AsObject(), {{"cb", 2}});
  EXPECT_EQ(pyjson::Compact(s.SwitchingHints()->Get("ds").value()),
            R"({"open":[{"code":"load","related":["cb"],"text":"Open  first: a disconnector )"
            R"(must not switch load current."}],"close":[{"code":"load","related":["cb"],)"
            R"("text":"Open  first: a disconnector must not switch load current."}]})");
}

TEST(PlantEnergizationTest, PayloadKeysInOrder) {
  auto d = Fixture("feed.json");
  auto s = NewSections(*d, {{"cb1", 2}});
  auto e = Energization(s);
  EXPECT_EQ(e->Keys(), (std::vector<std::string>{"nodes", "edges", "hints"}));
}

}  // namespace
}  // namespace runtime::plant
