#include "project/settings.h"

#include <gtest/gtest.h>

#include "project/netset/netset.h"
#include "project/test_util.h"

namespace project {
namespace {

using testing::Decode;
using testing::HexID;
using testing::Outcome;

// A project whose IEDs are given as JSON objects (ids filled in when missing). With defaults,
// each IED first gets the settings that the import gives every new IED, then its own keys.
ObjectPtr ProjectOf(const std::string& ieds, const std::string& network = "",
                    bool defaults = true) {
  ObjectPtr p = NewProject(HexID(1));
  Value list = Decode(ieds);
  int n = 0;
  for (Value& v : *list.AsList()) {
    ObjectPtr ied = v.AsObject();
    if (!ied->Has("id")) ied->Set("id", HexID(++n));
    if (defaults) {
      ObjectPtr full = netset::ValidateIEDSettings(*pyjson::NewObject());
      for (const auto& e : ied->entries()) full->Set(e.key, e.value);
      v = Value(full);
    }
  }
  p->Set("ieds", list);
  if (!network.empty()) p->Set("network", Decode(network));
  return p;
}

std::string Conflicts(const std::string& ieds,
                      const std::string& network = R"({"mode":"loopback"})") {
  try {
    auto messages = EndpointConflicts(*Decode(ieds).AsList(), Decode(network));
    std::string out;
    for (const auto& m : messages) out += (out.empty() ? "" : " | ") + m;
    return out;
  } catch (const pyval::Error& e) {
    return "pyval: " + e.message();
  }
}

TEST(EndpointConflicts, Table) {
  const std::string lab = R"({"mode":"lab"})";
  struct Case {
    std::string ieds, network, want;
  } cases[] = {
      {R"([{"name":"A","ip":"127.50.0.2","port":102},{"name":"B","ip":"127.50.0.2","port":102},)"
       R"({"name":"C","ip":"127.50.0.2"}])",
       R"({"mode":"loopback"})",
       "B and A both use 127.50.0.2:102. Give each IED its own address. | C and B both use "
       "127.50.0.2:102. Give each IED its own address."},
      {R"([{"name":"A","ip":"127.50.0.2","port":102},{"name":"B","ip":"127.50.0.2","port":103}])",
       R"({"mode":"loopback"})", ""},
      {R"([{"name":"A","ip":"x","port":102},{"name":"B","ip":"x","port":102.0}])",
       R"({"mode":"loopback"})", "B and A both use x:102.0. Give each IED its own address."},
      {R"([{"name":"A","ip":"1","lab_ip":"10.0.0.1"},{"name":"B","ip":"1","lab_ip":"10.0.0.2"}])",
       lab, ""},
      {R"([{"name":"A","ip":"1","lab_ip":"10.0.0.1"},{"name":"B","ip":"2","lab_ip":"10.0.0.1"}])",
       lab, "B and A both use 10.0.0.1:102. Give each IED its own address."},
      {R"([{"name":"A","ip":"10.0.0.1"},{"name":"B","role":"real","live":{"ip":"10.0.0.1","port":102}}])",
       R"({"mode":"loopback"})", ""},
      {R"([{"name":"A","role":"real","live":{"ip":"","port":102},"scl_address":{"ip":"10.0.0.5"}},)"
       R"({"name":"B","role":"real","live":{"ip":"","port":102},"scl_address":{"ip":"10.0.0.5"}},)"
       R"({"name":"C","role":"real"},{"name":"D","role":"real"}])",
       R"({"mode":"loopback"})", "B and A both use 10.0.0.5:102. Give each IED its own address."},
      {R"([{"ip":"x"},{"name":"B","ip":"x"},{"name":7,"ip":"x"}])", R"({"mode":"loopback"})",
       "7 and B both use x:102. Give each IED its own address."},
      {R"([{"name":"A","role":"off","ip":"x"},{"name":"B","role":"off","ip":"x"}])",
       R"({"mode":"loopback"})", ""},
      {R"([{"name":"A","ip":["x"]}])", R"({"mode":"loopback"})", "pyval: unhashable type: 'list'"},
  };
  for (const auto& c : cases) EXPECT_EQ(Conflicts(c.ieds, c.network), c.want) << c.ieds;
}

TEST(UpdateNetwork, FrequencyKeepsTheRestAndModeStartsFromDefaults) {
  const std::string guid = "{0123ABCD-4567-89EF-0123-456789ABCDEF}";
  ObjectPtr p = ProjectOf("[]", R"({"mode":"lab","adapter_guid":")" + guid +
                                    R"(","adapter_label":"Lab","nominal_hz":50,)"
                                    R"("goose_reach":"outside","goose_uplink_guid":"",)"
                                    R"("goose_share_guid":""})");
  EXPECT_EQ(Outcome([&] { return Value(UpdateNetwork(*p, Decode(R"({"nominal_hz":60})"))); }),
            R"({"mode":"lab","adapter_guid":")" + guid +
                R"(","adapter_label":"Lab","nominal_hz":60,"goose_reach":"outside",)"
                R"("goose_uplink_guid":"","goose_share_guid":""})");
  EXPECT_EQ(Outcome([&] { return Value(UpdateNetwork(*p, Decode(R"({"mode":"lab"})"))); }),
            "coded validation: Choose a network adapter before switching to lab network mode");
  EXPECT_EQ(Outcome([&] { return Value(UpdateNetwork(*p, Decode(R"({"mode":"loopback"})"))); }),
            R"({"mode":"loopback","adapter_guid":"","adapter_label":"","nominal_hz":60,)"
            R"("goose_reach":"outside","goose_uplink_guid":"","goose_share_guid":""})");
  EXPECT_EQ(Text(*p->Find("network"), "mode"), "loopback");
  EXPECT_EQ(Outcome([&] { return Value(UpdateNetwork(*p, Decode("[[1]]"))); }),
            "pyval: unhashable type: 'list'");
  EXPECT_EQ(Outcome([&] { return Value(UpdateNetwork(*p, Decode("[1]"))); }),
            "pyval: 'list' object is not a mapping");
  EXPECT_EQ(Outcome([&] { return Value(UpdateNetwork(*p, Decode("5"))); }),
            "pyval: 'int' object is not iterable");
  EXPECT_EQ(Outcome([&] { return Value(UpdateNetwork(*p, Decode(R"("mode")"))); }),
            "pyval: 'str' object is not a mapping");
}

TEST(UpdateNetwork, ClashAnswersFirstMessageWithAllAsDetails) {
  const std::string guid = "{0123ABCD-4567-89EF-0123-456789ABCDEF}";
  ObjectPtr p = ProjectOf(R"([{"name":"A","ip":"1","lab_ip":"10.0.0.1"},)"
                          R"({"name":"B","ip":"2","lab_ip":"10.0.0.1"},)"
                          R"({"name":"C","ip":"3","lab_ip":"10.0.0.1"}])");
  Value before = *p->Find("network");
  try {
    UpdateNetwork(*p, Decode(R"({"mode":"lab","adapter_guid":")" + guid + R"("})"));
    FAIL();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.code(), "validation");
    EXPECT_EQ(e.message(), "B and A both use 10.0.0.1:102. Give each IED its own address.");
    ASSERT_TRUE(e.details());
    EXPECT_EQ(pyjson::Compact(*e.details()),
              R"(["B and A both use 10.0.0.1:102. Give each IED its own address.",)"
              R"("C and B both use 10.0.0.1:102. Give each IED its own address."])");
  }
  EXPECT_EQ(p->Find("network")->GetObject(), before.GetObject());
}

TEST(SaveReach, MergesOverTheStoredSection) {
  ObjectPtr p = ProjectOf("[]");
  EXPECT_EQ(Outcome([&] { return Value(SaveReach(*p, Value("outside"), Value(), Value(0))); }),
            R"({"mode":"loopback","adapter_guid":"","adapter_label":"","nominal_hz":50,)"
            R"("goose_reach":"outside","goose_uplink_guid":"","goose_share_guid":""})");
  EXPECT_EQ(Outcome([&] { return Value(SaveReach(*p, Value("far"), Value(), Value())); }),
            "coded validation: GOOSE must stay 'inside' Trevalinor or be shared 'outside' with "
            "the network");
  p->Delete("network");
  EXPECT_EQ(Outcome([&] { return Value(SaveReach(*p, Value("inside"), Value(), Value())); }),
            "pyval: 'NoneType' object is not a mapping");
}

TEST(UpdateIED, Refusals) {
  const std::string bay =
      R"([{"name":"Bay1","ip":"127.50.0.2","port":102,"role":"simulated","live":{"ip":"","port":102,)"
      R"("access":"auto_reports","poll_ms":1000},"lab_ip":"","goose_publish":true,)"
      R"("test_mode":{"devices":{},"simulation":false}},{"name":"Bay2","ip":"127.50.0.2","port":103}])";
  struct Case {
    std::string id, change, want;
  } cases[] = {
      {HexID(1), "{}",
       "coded validation: Only role, live, lab_ip, goose_publish and port can be changed here"},
      {HexID(1), R"({"name":"x"})",
       "coded validation: Only role, live, lab_ip, goose_publish and port can be changed here"},
      {HexID(1), "[1]",
       "coded validation: Only role, live, lab_ip, goose_publish and port can be changed here"},
      {HexID(9), R"({"role":"off"})", "coded not_found: Unknown IED"},
      {HexID(1), R"({"role":"master"})",
       "coded validation: Bay1: IED role must be simulated, real or off"},
      {HexID(1), R"({"port":70000})",
       "coded validation: Bay1: Port must be a whole number from 1 to 65535 (MMS normally uses "
       "102)"},
      {HexID(1), R"({"port":true})",
       "coded validation: Bay1: Port must be a whole number from 1 to 65535 (MMS normally uses "
       "102)"},
      {HexID(1), R"({"port":102.5})",
       "coded validation: Bay1: Port must be a whole number from 1 to 65535 (MMS normally uses "
       "102)"},
      {HexID(1), R"({"live":5})", "pyval: 'int' object is not a mapping"},
      {HexID(2), R"({"live":{"poll_ms":1}})",
       "coded validation: Bay2: Polling interval must be between 250 ms and 60 s"},
  };
  for (const auto& c : cases) {
    ObjectPtr p = ProjectOf(bay);
    std::string before = pyjson::Compact(Value(p));
    EXPECT_EQ(Outcome([&] { return Value(UpdateIED(*p, c.id, Decode(c.change))); }), c.want)
        << c.change;
    EXPECT_EQ(pyjson::Compact(Value(p)), before) << c.change;
  }
  // A clash with the IED's neighbour: nothing changes.
  ObjectPtr p = ProjectOf(bay);
  EXPECT_EQ(Outcome([&] {
              return Value(UpdateIED(*p, HexID(2), Decode(R"({"port":102,"role":"simulated"})")));
            }),
            "coded validation: Bay2 and Bay1 both use 127.50.0.2:102. Give each IED its own "
            "address.");
  EXPECT_EQ(pyjson::Compact(*FindIED(*p, HexID(2))->Find("port")), "103");
  // A settings key that the IED lacks counts as given with null.
  ObjectPtr bare = ProjectOf(R"([{"name":"Bare","ip":"127.50.0.2"}])", "", false);
  EXPECT_EQ(Outcome([&] { return Value(UpdateIED(*bare, HexID(1), Decode(R"({"port":103})"))); }),
            "coded validation: Bare: IED role must be simulated, real or off");
}

TEST(UpdateIED, WritesCheckedSettingsIntoTheIED) {
  ObjectPtr p = ProjectOf(
      R"([{"name":"Bay1","ip":"127.50.0.2","port":102,"role":"simulated",)"
      R"("live":{"ip":"10.9.9.9","port":1102,"access":"polling","poll_ms":500},"state":"x"}])");
  EXPECT_EQ(Outcome([&] {
              return Value(UpdateIED(*p, HexID(1), Decode(R"({"live":{"allow_commands":true}})")));
            }),
            R"({"role":"simulated","live":{"ip":"10.9.9.9","port":1102,"access":"polling",)"
            R"("poll_ms":500,"allow_commands":true},"lab_ip":"","goose_publish":true,"port":102})");
  ObjectPtr ied = FindIED(*p, HexID(1));
  EXPECT_EQ(ied->Keys(),
            (std::vector<std::string>{"role", "live", "lab_ip", "goose_publish", "test_mode",
                                      "name", "ip", "port", "state", "id"}));
  EXPECT_EQ(pyjson::Compact(*ied->Find("test_mode")), R"({"devices":{},"simulation":false})");
  // An empty live change keeps the live settings.
  UpdateIED(*p, HexID(1), Decode(R"({"live":null,"port":1200})"));
  EXPECT_EQ(pyjson::Compact(*ied->Find("live")),
            R"({"ip":"10.9.9.9","port":1102,"access":"polling","poll_ms":500,)"
            R"("allow_commands":true})");
  EXPECT_EQ(pyjson::Compact(*ied->Find("port")), "1200");
}

TEST(UpdateIED, RoleChangeSeedsTheOtherAddress) {
  struct Case {
    std::string ied, change, key, want;
  } cases[] = {
      {R"({"name":"B","role":"simulated","lab_ip":"192.168.1.20"})", R"({"role":"real"})", "live",
       R"({"ip":"192.168.1.20","port":102,"access":"auto_reports","poll_ms":1000})"},
      {R"({"name":"B","role":"real","live":{"ip":"10.0.0.7"}})", R"({"role":"simulated"})",
       "lab_ip", R"("10.0.0.7")"},
      {R"({"name":"B","role":"real","live":{"ip":"127.0.0.9"}})", R"({"role":"simulated"})",
       "lab_ip", R"("")"},
      {R"({"name":"B","role":"real","live":{"ip":"10.0.0.7"},"lab_ip":"10.0.0.8"})",
       R"({"role":"simulated"})", "lab_ip", R"("10.0.0.8")"},
      {R"({"name":"B","role":"simulated","lab_ip":"192.168.1.20"})", R"({"role":"simulated"})",
       "live", R"({"ip":"","port":102,"access":"auto_reports","poll_ms":1000})"},
  };
  for (const auto& c : cases) {
    ObjectPtr p = ProjectOf("[" + c.ied + "]");
    UpdateIED(*p, HexID(1), Decode(c.change));
    EXPECT_EQ(pyjson::Compact(*FindIED(*p, HexID(1))->Find(c.key)), c.want) << c.ied;
  }
}

TEST(AssignEndpoints, FreeLoopbackAddressesInOrder) {
  Value ieds = Decode(R"([{"ip":"127.50.0.2"},{"ip":""},{"ip":null},{},{"ip":"127.50.0.4"}])");
  AssignEndpoints(*ieds.AsList());
  EXPECT_EQ(pyjson::Compact(ieds),
            R"([{"ip":"127.50.0.2"},{"ip":"127.50.0.3"},{"ip":"127.50.0.5"},{"ip":"127.50.0.6"},)"
            R"({"ip":"127.50.0.4"}])");

  ListPtr many = pyjson::NewList();
  for (int i = 0; i < 254; ++i) many->push_back(Value(pyjson::NewObject()));
  EXPECT_EQ(Outcome([&] {
              AssignEndpoints(*many);
              return Value();
            }),
            "coded validation: No free loopback addresses");
  EXPECT_EQ(Text((*many)[0], "ip"), "127.50.0.2");
  EXPECT_EQ(Text((*many)[252], "ip"), "127.50.0.254");
  EXPECT_FALSE((*many)[253].GetObject()->Has("ip"));

  EXPECT_EQ(Outcome([] {
              AssignEndpoints(*Decode(R"([{"ip":{"a":1}}])").AsList());
              return Value();
            }),
            "pyval: unhashable type: 'dict'");
}

}  // namespace
}  // namespace project
