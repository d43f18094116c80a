/*
 * Checks the profiles by building devices from them and comparing their points, the actions
 * offered and the results of applied actions with fixed OIDs and values. A small lookup finds a
 * point by its OID, and a builder wraps a profile's points in a device, so the tests share no
 * state and can run in any order. Two tests also erase points from a switch, which shows that
 * offers and bindings follow the points the device holds now and not its profile alone.
 */
#include "snmp/profiles/profiles.h"

#include <gtest/gtest.h>

#include <set>

#include "snmp/proto/oid.h"
#include "snmp/proto/value_text.h"

namespace snmp::profiles {
namespace {

// Compares OIDs as text and returns a pointer into the vector, or null when nothing matches. The
// pointer is valid only while the vector lives and is not resized.
const model::Point* At(const std::vector<model::Point>& points, const std::string& oid) {
  for (const auto& p : points) {
    if (p.oid == oid) return &p;
  }
  return nullptr;
}

// A profile for which Points gives nothing, such as "csv", leaves the device without points;
// actions can still be asked of it and applied to it.
model::Device Make(const std::string& profile, const std::string& name) {
  model::Device d;
  d.profile = profile;
  d.name = name;
  if (auto p = Points(profile, name)) d.points = *p;
  return d;
}

TEST(SnmpProfilesTest, PointsPerProfile) {
  struct Case {
    std::string profile;
    size_t count;
  };
  for (const Case& c : {Case{"gps", 29}, Case{"switch", 168}, Case{"empty", 7}}) {
    auto points = Points(c.profile, "Dev 1");
    ASSERT_TRUE(points) << c.profile;
    EXPECT_EQ(points->size(), c.count) << c.profile;
    EXPECT_EQ(At(*points, "1.3.6.1.2.1.1.5.0")->value, "Dev 1");
    EXPECT_TRUE(At(*points, "1.3.6.1.2.1.1.5.0")->writable);
    EXPECT_EQ(At(*points, "1.3.6.1.2.1.1.3.0")->behaviour, "uptime");
    // Every point is a valid OID and value, and no OID repeats.
    std::set<std::string> seen;
    for (const auto& p : *points) {
      EXPECT_NO_THROW(proto::ParseValue(p.type, p.value, p.hex)) << p.oid;
      // Parsing and printing again brings OIDs to one spelling before the set looks for repeats;
      // insert returns false in second for one already seen.
      EXPECT_TRUE(seen.insert(proto::ParseOID(p.oid).String()).second) << p.oid;
    }
  }
  // "walk" has a label but no built-in points, so a known label does not mean that Points
  // succeeds.
  EXPECT_FALSE(Points("walk", "x"));
  EXPECT_FALSE(Points("csv", "x"));
  EXPECT_EQ(Label("walk"), "Copied device");
  EXPECT_EQ(Label("nope"), "");

  auto sw = *Points("switch", "S");
  EXPECT_EQ(At(sw, "1.3.6.1.2.1.2.2.1.6.8")->value, "02 5c 42 00 00 08");
  EXPECT_EQ(At(sw, "1.3.6.1.2.1.2.2.1.6.1")->value, "02 5c 42 00 00 01");
  EXPECT_TRUE(At(sw, "1.3.6.1.2.1.2.2.1.6.1")->hex);
  // Port 3 counts three times as fast as port 1; ports 7 and 8 stand still but keep counting.
  EXPECT_EQ(At(sw, "1.3.6.1.2.1.2.2.1.10.3")->rate, 375000);
  // Rates grow with the port number: 750 on port 3 is 3 * 250. The outgoing side runs at half of
  // that, so port 1 sends at 250 / 2 = 125.
  EXPECT_EQ(At(sw, "1.3.6.1.2.1.2.2.1.11.3")->rate, 750);
  EXPECT_EQ(At(sw, "1.3.6.1.2.1.2.2.1.17.1")->rate, 125);
  EXPECT_EQ(At(sw, "1.3.6.1.2.1.31.1.1.1.10.2")->rate, 125000);
  EXPECT_EQ(At(sw, "1.3.6.1.2.1.2.2.1.10.7")->behaviour, "counter");
  EXPECT_EQ(At(sw, "1.3.6.1.2.1.2.2.1.10.7")->rate, 0);
  EXPECT_EQ(At(sw, "1.3.6.1.2.1.2.2.1.8.7")->value, "2");
  auto gps = *Points("gps", "G");
  EXPECT_TRUE(At(gps, "1.3.6.1.2.1.197.1.2.10.0")->hex);
  EXPECT_EQ(At(gps, "1.3.6.1.2.1.197.1.2.9.0"), nullptr);
}

TEST(SnmpProfilesTest, Actions) {
  auto sw = Make("switch", "Network switch 1");
  auto actions = Actions(sw);
  // Eight ports with a down and an up action each give 16, and the two restart actions follow at
  // indexes 16 and 17.
  ASSERT_EQ(actions.size(), 18u);
  EXPECT_EQ(actions[0], (Action{"link_down:1", "Port 1 link down"}));
  EXPECT_EQ(actions[15], (Action{"link_up:8", "Port 8 link up"}));
  EXPECT_EQ(actions[16].id, "cold_start");
  EXPECT_EQ(actions[17], (Action{"warm_start", "Warm start trap"}));

  // Without its operational status point port 5 loses both of its actions, so 18 - 2 = 16 remain.
  std::erase_if(sw.points, [](const model::Point& p) { return p.oid == "1.3.6.1.2.1.2.2.1.8.5"; });
  actions = Actions(sw);
  EXPECT_EQ(actions.size(), 16u);
  for (const auto& a : actions) EXPECT_EQ(a.id.find(":5"), std::string::npos) << a.id;

  EXPECT_EQ(Actions(Make("gps", "G")).size(), 4u);
  auto csv = Make("csv", "Imported device 1");
  EXPECT_EQ(Actions(csv), (std::vector<Action>{{"cold_start", "Restart (cold start trap)"},
                                               {"warm_start", "Warm start trap"}}));
  EXPECT_EQ(Apply("cold_start", csv).notification, "1.3.6.1.6.3.1.1.5.1");
}

TEST(SnmpProfilesTest, Apply) {
  auto sw = Make("switch", "Network switch 1");
  Applied a = Apply("link_down:2", sw);
  ASSERT_EQ(a.updates.size(), 1u);
  // The point is copied and only its value changed, so the comparison below also proves that the
  // update keeps the point's other fields.
  model::Point oper = *At(sw.points, "1.3.6.1.2.1.2.2.1.8.2");
  oper.value = "2";
  EXPECT_EQ(a.updates[0], oper);
  EXPECT_EQ(a.notification, "1.3.6.1.6.3.1.1.5.3");
  ASSERT_EQ(a.varbinds.size(), 3u);
  EXPECT_EQ(a.varbinds[0].oid, "1.3.6.1.2.1.2.2.1.1.2");
  EXPECT_EQ(a.varbinds[0].value, "2");
  EXPECT_EQ(a.varbinds[1].oid, "1.3.6.1.2.1.2.2.1.7.2");
  EXPECT_EQ(a.varbinds[1].value, "1");
  EXPECT_EQ(a.varbinds[2].value, "2");
  EXPECT_EQ(Apply("link_up:1", sw).notification, "1.3.6.1.6.3.1.1.5.4");

  // Without the ifAdminStatus point the binding is made up.
  std::erase_if(sw.points, [](const model::Point& p) { return p.oid == "1.3.6.1.2.1.2.2.1.7.4"; });
  EXPECT_EQ(Apply("link_up:4", sw).varbinds[1].type, "integer");

  auto gps = Make("gps", "GPS time server 1");
  Applied lost = Apply("sync_lost", gps);
  ASSERT_EQ(lost.updates.size(), 3u);
  EXPECT_EQ(lost.updates[1].value, "16");
  EXPECT_EQ(lost.notification, "1.3.6.1.2.1.197.0.1");
  EXPECT_EQ(lost.varbinds.size(), 1u);
  EXPECT_EQ(Apply("sync_back", gps).updates[2].value, "GPS");

  struct Bad {
    std::string action;
    model::Device device;
  };
  // Each case is refused for its own reason: another profile's action, a port beyond 8, no port at
  // all, a port with a leading zero, and a switch action on a GPS device.
  for (const Bad& b : {Bad{"sync_lost", sw}, Bad{"link_up:9", sw}, Bad{"link_up", sw},
                       Bad{"link_up:03", sw}, Bad{"link_down:1", gps}}) {
    try {
      Apply(b.action, b.device);
      // Reached only when Apply did not throw; without it a wrongly accepted action would pass
      // unnoticed.
      ADD_FAILURE() << b.action;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "unknown event \"" + b.action + "\" for " + b.device.name);
    }
  }
}

}  // namespace
}  // namespace snmp::profiles
