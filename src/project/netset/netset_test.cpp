#include "project/netset/netset.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "apperr/error.h"
#include "project/pyval/pyval.h"
#include "project/pyval/test_util.h"

namespace project::netset {
namespace {

using project::testing::Outcome;

using pyjson::Decode;

constexpr const char* kGuid = "{0123ABCD-4567-89EF-0123-456789ABCDEF}";

struct Case {
  std::string in;
  std::string want;
};

std::string Defaults() {
  return R"({"mode":"loopback","adapter_guid":"","adapter_label":"","nominal_hz":50,)"
         R"("goose_reach":"inside","goose_uplink_guid":"","goose_share_guid":""})";
}

TEST(ValidateNetwork, Table) {
  const std::string guid_lower = "{0123abcd-4567-89ef-0123-456789abcdef}";
  const std::string label150(150, 'x');
  Case cases[] = {
      {"null", Defaults()},
      {"{}", Defaults()},
      {"\"lab\"", "pyval: 'str' object is not a mapping"},
      {R"({"mode":"lab"})", "value: Choose a network adapter before switching to lab network mode"},
      {R"({"mode":"lab","adapter_guid":"{123}"})",
       "value: Choose a network adapter before switching to lab network mode"},
      {R"({"adapter_guid":"{123}"})", "value: Adapter identifier is not a Windows adapter GUID"},
      {R"({"adapter_guid":"0123ABCD-4567-89EF-0123-456789ABCDEF"})",
       "value: Adapter identifier is not a Windows adapter GUID"},
      {R"({"mode":"LAB"})",
       "value: Network mode must be 'loopback' (this PC only) or 'lab' (network adapter)"},
      {R"({"mode":["lab"]})", "pyval: unhashable type: 'list'"},
      {R"({"mode":"lab","adapter_guid":")" + guid_lower + R"(","adapter_label":")" + label150 +
           R"(","nominal_hz":60.0,"extra":1})",
       R"({"mode":"lab","adapter_guid":")" + std::string(kGuid) + R"(","adapter_label":")" +
           std::string(100, 'x') +
           R"(","nominal_hz":60.0,"goose_reach":"inside","goose_uplink_guid":"",)"
           R"("goose_share_guid":""})"},
      {R"({"adapter_guid":")" + std::string(kGuid) + R"(\n"})",
       R"({"mode":"loopback","adapter_guid":")" + std::string(kGuid) +
           R"(\n","adapter_label":"","nominal_hz":50,"goose_reach":"inside",)"
           R"("goose_uplink_guid":"","goose_share_guid":""})"},
      {R"({"nominal_hz":"50"})", "value: Nominal frequency must be 50 Hz or 60 Hz"},
      {R"({"nominal_hz":55})", "value: Nominal frequency must be 50 Hz or 60 Hz"},
      {R"({"nominal_hz":{}})", "pyval: unhashable type: 'dict'"},
      {R"({"goose_reach":["inside"]})",
       "value: GOOSE must stay 'inside' Trevalinor or be shared 'outside' with the network"},
      {R"({"goose_reach":"outside","goose_uplink_guid":"x"})",
       "value: GOOSE adapter identifier is not a Windows adapter GUID"},
      {R"({"goose_share_guid":5})",
       "value: GOOSE adapter identifier is not a Windows adapter GUID"},
      {R"({"adapter_label":12,"goose_uplink_guid":0})",
       R"({"mode":"loopback","adapter_guid":"","adapter_label":"12","nominal_hz":50,)"
       R"("goose_reach":"inside","goose_uplink_guid":"","goose_share_guid":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome([&] { return Value(ValidateNetwork(Decode(c.in))); }), c.want) << c.in;
  }
}

TEST(LabNotice, OnlyInLabModeWithoutStoredReach) {
  auto lab = Decode(R"({"mode":"lab"})").AsObject();
  auto loop = Decode(R"({"mode":"loopback"})").AsObject();
  EXPECT_TRUE(LabNotice(Decode("{}"), *lab));
  EXPECT_TRUE(LabNotice(Decode("null"), *lab));
  EXPECT_TRUE(LabNotice(Decode("\"x\""), *lab));
  EXPECT_FALSE(LabNotice(Decode(R"({"goose_reach":"inside"})"), *lab));
  EXPECT_FALSE(LabNotice(Decode("{}"), *loop));
}

TEST(ValidateLive, Table) {
  const std::string defaults = R"({"ip":"","port":102,"access":"auto_reports","poll_ms":1000})";
  Case cases[] = {
      {"null", defaults},
      {"{}", defaults},
      {"[1]", "pyval: 'list' object is not a mapping"},
      {R"({"poll_ms":249})", "value: Polling interval must be between 250 ms and 60 s"},
      {R"({"poll_ms":60001})", "value: Polling interval must be between 250 ms and 60 s"},
      {R"({"poll_ms":1000.0})", "value: Polling interval must be between 250 ms and 60 s"},
      {R"({"poll_ms":true})", "value: Polling interval must be between 250 ms and 60 s"},
      {R"({"poll_ms":250,"access":"polling"})",
       R"({"ip":"","port":102,"access":"polling","poll_ms":250})"},
      {R"({"poll_ms":60000})", R"({"ip":"","port":102,"access":"auto_reports","poll_ms":60000})"},
      {R"({"access":"push"})",
       "value: Access must be 'auto_reports' (use a free report block) or 'polling'"},
      {R"({"ip":"192.168.001.20"})",
       "value: Real IED address must be an IPv4 address such as 192.168.1.20"},
      {R"({"ip":"10.0.0.1/24"})",
       "value: Real IED address must be an IPv4 address such as 192.168.1.20"},
      {R"({"ip":"1.2.3"})", "value: Real IED address must be an IPv4 address such as 192.168.1.20"},
      {R"({"ip":"1.2.3.4.5"})",
       "value: Real IED address must be an IPv4 address such as 192.168.1.20"},
      {R"({"ip":"1.2.3.256"})",
       "value: Real IED address must be an IPv4 address such as 192.168.1.20"},
      {R"({"ip":5})", "value: Real IED address must be an IPv4 address such as 192.168.1.20"},
      {R"({"ip":"224.0.0.1"})",
       "value: Real IED address must be a normal device address, not 224.0.0.1"},
      {R"({"ip":"0.0.0.0"})",
       "value: Real IED address must be a normal device address, not 0.0.0.0"},
      {R"({"ip":"127.0.0.1","port":65535})",
       R"({"ip":"127.0.0.1","port":65535,"access":"auto_reports","poll_ms":1000})"},
      {R"({"port":true})",
       "value: Real IED port must be a whole number from 1 to 65535 (MMS normally uses 102)"},
      {R"({"port":102.0})",
       "value: Real IED port must be a whole number from 1 to 65535 (MMS normally uses 102)"},
      {R"({"port":0})",
       "value: Real IED port must be a whole number from 1 to 65535 (MMS normally uses 102)"},
      {R"({"port":65536})",
       "value: Real IED port must be a whole number from 1 to 65535 (MMS normally uses 102)"},
      {R"({"port":18446744073709551718})",
       "value: Real IED port must be a whole number from 1 to 65535 (MMS normally uses 102)"},
      {R"({"local":"240.1.1.1"})",
       R"({"ip":"","port":102,"access":"auto_reports","poll_ms":1000,"local":"240.1.1.1"})"},
      {R"({"local":"239.1.1.1"})",
       "value: Monitoring network card address must be a normal device address, not 239.1.1.1"},
      {R"({"local":"","allow_commands":false,"x":1})", defaults},
      {R"({"allow_commands":true,"local":null})",
       R"({"ip":"","port":102,"access":"auto_reports","poll_ms":1000,"allow_commands":true})"},
      {R"({"allow_commands":1})", "value: Allow commands must be on or off"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome([&] { return Value(ValidateLive(Decode(c.in))); }), c.want) << c.in;
  }
}

TEST(ValidateTestMode, Table) {
  std::string many = "{";
  for (int i = 0; i < 101; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\":1";
  many += "}";
  Case cases[] = {
      {"null", R"({"devices":{},"simulation":false})"},
      {R"({"devices":{"LD0":3.0,"LD1":5},"simulation":true})",
       R"({"devices":{"LD0":3.0,"LD1":5},"simulation":true})"},
      {R"({"devices":)" + many + "}", "value: Test mode needs one mode per logical device"},
      {R"({"devices":[1]})", "value: Test mode needs one mode per logical device"},
      {R"({"devices":{"LD0":true}})", "value: Each logical device mode must be 1 (on) to 5 (off)"},
      {R"({"devices":{"LD0":"3"}})", "value: Each logical device mode must be 1 (on) to 5 (off)"},
      {R"({"devices":{"LD0":6}})", "value: Each logical device mode must be 1 (on) to 5 (off)"},
      {R"({"devices":{"LD0":{}}})", "pyval: unhashable type: 'dict'"},
      {R"({"simulation":null})", "value: Simulation must be on or off"},
      {"\"on\"", "pyval: 'str' object has no attribute 'get'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome([&] { return Value(ValidateTestMode(Decode(c.in))); }), c.want) << c.in;
  }
}

TEST(ValidateIEDSettings, Table) {
  Case cases[] = {
      {R"({"name":"B1"})",
       R"({"role":"simulated","live":{"ip":"","port":102,"access":"auto_reports","poll_ms":1000},)"
       R"("lab_ip":"","goose_publish":true,"test_mode":{"devices":{},"simulation":false}})"},
      {R"({"role":null})", "value: IED role must be simulated, real or off"},
      {R"({"role":"off","goose_publish":null})", "value: GOOSE publishing must be on or off"},
      {R"({"lab_ip":"127.0.0.1"})",
       "value: Lab network address must be a normal device address, not 127.0.0.1"},
      {R"({"role":"real","goose_publish":false,"lab_ip":"10.0.0.7","live":{"ip":"127.0.0.1"},)"
       R"("test_mode":{"devices":{"LD0":1}}})",
       R"({"role":"real","live":{"ip":"127.0.0.1","port":102,"access":"auto_reports",)"
       R"("poll_ms":1000},"lab_ip":"10.0.0.7","goose_publish":false,)"
       R"("test_mode":{"devices":{"LD0":1},"simulation":false}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome([&] { return Value(ValidateIEDSettings(*Decode(c.in).AsObject())); }), c.want)
        << c.in;
  }
}

TEST(Endpoints, EffectiveRealAndCommands) {
  auto lab = Decode(R"({"mode":"lab"})");
  auto loop = Decode(R"({"mode":"loopback"})");
  auto ied = Decode(R"({"ip":"127.50.0.2","lab_ip":"10.0.0.9","port":103})").AsObject();
  EXPECT_EQ(pyval::Repr(EffectiveEndpoint(*ied, lab).host), "'10.0.0.9'");
  EXPECT_EQ(pyval::Repr(EffectiveEndpoint(*ied, loop).host), "'127.50.0.2'");
  EXPECT_EQ(pyval::Repr(EffectiveEndpoint(*ied, loop).port), "103");
  auto bare = Decode(R"({"lab_ip":""})").AsObject();
  EXPECT_EQ(pyval::Repr(EffectiveEndpoint(*bare, lab).host), "None");
  EXPECT_EQ(pyval::Repr(EffectiveEndpoint(*bare, lab).port), "102");

  auto scd = Decode(R"({"live":{"ip":"","port":1102},"scl_address":{"ip":"10.0.0.5"}})");
  auto r = RealEndpoint(*scd.AsObject());
  EXPECT_EQ(pyval::Repr(r.host) + " " + pyval::Repr(r.port) + " " + r.origin,
            "'10.0.0.5' 1102 scd");
  r = RealEndpoint(
      *Decode(R"({"live":{"ip":"10.1.1.1"},"scl_address":{"ip":"10.0.0.5"}})").AsObject());
  EXPECT_EQ(pyval::Repr(r.host) + " " + pyval::Repr(r.port) + " " + r.origin,
            "'10.1.1.1' None override");
  r = RealEndpoint(*Decode("{}").AsObject());
  EXPECT_EQ(pyval::Repr(r.host) + " " + pyval::Repr(r.port) + " " + r.origin, "'' 102 missing");

  EXPECT_TRUE(AllowsCommands(*Decode(R"({"live":{"allow_commands":true}})").AsObject()));
  EXPECT_FALSE(AllowsCommands(*Decode(R"({"live":{"allow_commands":1}})").AsObject()));
  EXPECT_FALSE(AllowsCommands(*Decode(R"({"live":[true]})").AsObject()));
  EXPECT_FALSE(AllowsCommands(*Decode("{}").AsObject()));
}

}  // namespace
}  // namespace project::netset
