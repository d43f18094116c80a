#include "acquisition/watched.h"

#include <gtest/gtest.h>

#include "acquisition/live_fakes_test.h"

namespace acquisition {
namespace {

using testing::C;
using testing::J;
using testing::JO;

// Signals of IED "R": a breaker's two contacts with companions, a measurement, a quality that
// is bound on its own.
ObjectPtr IED() {
  return JO(R"({"id":"R","signals":[
    {"ref":"LD/XSWI1.Open.stVal","fc":"ST","quality_ref":"LD/XSWI1.Open.q","timestamp_ref":"LD/XSWI1.Open.t"},
    {"ref":"LD/XSWI1.Open.q","fc":"ST"},
    {"ref":"LD/XSWI1.Open.t","fc":"ST"},
    {"ref":"LD/XSWI1.Closed.stVal","fc":"ST","quality_ref":"LD/XSWI1.Closed.q","timestamp_ref":"LD/MISSING.t"},
    {"ref":"LD/XSWI1.Closed.q","fc":"ST"},
    {"ref":"LD/MMXU1.Hz.mag.f","fc":"MX"},
    {"ref":"LD/TAP.Pos.stVal","fc":"ST"}
  ]})");
}

TEST(WatchedPointsTest, Table) {
  struct Case {
    const char* name;
    const char* project;
    const char* want;  // refs in order
  };
  const Case cases[] = {
      {"contacts_to_dbpos gives both contacts, each with its companions that are signals",
       R"({"diagram":{"nodes":[{"data":{"state_mapping":{"mode":"contacts_to_dbpos",
          "open":{"ied_id":"R","ref":"LD/XSWI1.Open.stVal"},
          "closed":{"ied_id":"R","ref":"LD/XSWI1.Closed.stVal"}}}}]}})",
       R"(["LD/XSWI1.Open.stVal","LD/XSWI1.Open.q","LD/XSWI1.Open.t","LD/XSWI1.Closed.stVal","LD/XSWI1.Closed.q"])"},
      {"first occurrence wins: relay status before the test panel, a bound quality once",
       R"({"test_panel":[{"ied_id":"R","ref":"LD/MMXU1.Hz.mag.f"},{"ied_id":"R","ref":"LD/XSWI1.Open.q"}],
          "diagram":{"nodes":[{"data":{"relay_statuses":[{"source":{"ied_id":"R","ref":"LD/MMXU1.Hz.mag.f"}}],
            "measurements":[{"source":{"ied_id":"R","ref":"LD/XSWI1.Open.stVal"}}]}}]}})",
       R"(["LD/MMXU1.Hz.mag.f","LD/XSWI1.Open.stVal","LD/XSWI1.Open.q","LD/XSWI1.Open.t"])"},
      {"passes: state mappings of all nodes, then relay statuses, ..., tap changers, test panel",
       R"({"test_panel":[{"ied_id":"R","ref":"LD/XSWI1.Closed.q"}],
          "diagram":{"nodes":[
           {"data":{"tap_changer":{"tap_source":{"ied_id":"R","ref":"LD/TAP.Pos.stVal"}},
                    "points":[{"source":{"ied_id":"R","ref":"LD/MMXU1.Hz.mag.f"}},{"source":"LD/XSWI1.Open.q"}]}},
           {"data":{"state_mapping":{"mode":"direct","source":{"ied_id":"R","ref":"LD/XSWI1.Open.t"}}}}]}})",
       R"(["LD/XSWI1.Open.t","LD/MMXU1.Hz.mag.f","LD/TAP.Pos.stVal","LD/XSWI1.Closed.q"])"},
      {"other IEDs, unknown references and sources that are not objects give nothing",
       R"({"test_panel":[{"ied_id":"S","ref":"LD/MMXU1.Hz.mag.f"},{"ied_id":"R","ref":"LD/NOPE"}],
          "diagram":{"nodes":[{"data":{"measurements":[{"source":"LD/MMXU1.Hz.mag.f"}]}},"not a node"]}})",
       "[]"},
      {"no bound points", "{}", "[]"},
  };
  ObjectPtr ied = IED();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListPtr got = WatchedPoints(JO(c.project).get(), ied.get());
    ListPtr refs = pyjson::NewList();
    for (const Value& item : *got) refs->push_back(pyv::GetOr(item.AsObject(), "ref"));
    EXPECT_EQ(C(Value(refs)), C(J(c.want)));
  }
}

TEST(WatchedPointsTest, ItemsCarryTheSignalsFcAndStopAt500) {
  // 400 bound attributes with two companions each: 1200 candidates, 500 items.
  ObjectPtr ied = JO(R"({"id":"R","signals":[]})");
  ObjectPtr project = JO(R"({"test_panel":[]})");
  for (int i = 0; i < 400; ++i) {
    const std::string base = "LD/GGIO" + std::to_string(i) + ".Ind";
    pyjson::List& signals = *ied->Find("signals")->AsList();
    signals.push_back(pyv::O({"ref", base + ".stVal", "fc", "ST", "quality_ref", base + ".q",
                              "timestamp_ref", base + ".t"}));
    signals.push_back(pyv::O({"ref", base + ".q", "fc", "ST"}));
    signals.push_back(pyv::O({"ref", base + ".t", "fc", "ST"}));
    project->Find("test_panel")
        ->AsList()
        ->push_back(pyv::O({"ied_id", "R", "ref", base + ".stVal"}));
  }
  ListPtr got = WatchedPoints(project.get(), ied.get());
  ASSERT_EQ(got->size(), 500u);
  EXPECT_EQ(C((*got)[0]), R"({"ref":"LD/GGIO0.Ind.stVal","fc":"ST"})");
  EXPECT_EQ(C(got->back()), R"({"ref":"LD/GGIO166.Ind.q","fc":"ST"})");
}

TEST(WatchedPointsTest, BindingKeys) {
  EXPECT_TRUE(BindingKeys(nullptr).empty());
  EXPECT_TRUE(BindingKeys(JO("{}").get()).empty());
  std::vector<PointKey> keys = BindingKeys(
      JO(R"({"mode":"contacts_to_dbpos","open":{"ied_id":"A","ref":"x"},"closed":7})").get());
  EXPECT_EQ(keys, (std::vector<PointKey>{{"A", "x"}, {"", ""}}));
  keys = BindingKeys(JO(R"({"source":{"ied_id":"A","ref":3}})").get());
  EXPECT_EQ(keys, (std::vector<PointKey>{{"A", ""}}));
}

}  // namespace
}  // namespace acquisition
