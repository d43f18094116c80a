#include "gateway/tables.h"

#include <gtest/gtest.h>

namespace gateway {
namespace {

TEST(Tables, AddressesAndCommands) {
  // Every DNP3 class and the Modbus single, double and command classes number from 0.
  for (auto kind : kPointKinds) EXPECT_EQ(FirstAddress("dnp3", kind), 0) << kind;
  for (auto kind : {"single", "double", "command_single", "command_double", "command_step"}) {
    EXPECT_EQ(FirstAddress("modbus", kind), 0) << kind;
  }
  EXPECT_EQ(FirstAddress("iec104", "command_step"), 50001);
  EXPECT_EQ(FirstAddress("iec104", "command_setpoint"), 55001);
  EXPECT_EQ(FirstAddress("modbus", "step_position"), 8000);
  EXPECT_FALSE(FirstAddress("iec101", "single"));
  EXPECT_FALSE(FirstAddress("iec104", "bogus"));
  // IEC 104 addresses start at 1, Modbus and DNP3 at 0.
  EXPECT_EQ(Lookup(kAddressLimits, "iec104")->low, 1);
  EXPECT_EQ(Lookup(kAddressLimits, "iec104")->high, 16777215);
  EXPECT_EQ(Lookup(kAddressLimits, "modbus")->low, 0);
  EXPECT_EQ(Lookup(kAddressLimits, "dnp3")->high, 65535);
  EXPECT_EQ(Lookup(kRegisterCommandKinds, "uint32"), "registers_int32");
  EXPECT_EQ(Lookup(kRegisterCommandKinds, "int32"), "registers_int32");
  EXPECT_EQ(CommandKindOf("dnp3", "binary_output"), "binary_output");
  EXPECT_FALSE(CommandKindOf("dnp3", "binary"));
  EXPECT_EQ(CommandKindOf("modbus", "holding_register"), "register");
}

TEST(Tables, CompleteAndConsistent) {
  // Every group has a label and a value class; the kinds are the basic then the typed ones.
  for (auto g : kMasterGroups) {
    EXPECT_TRUE(Lookup(kTypeLabels, g)) << g;
    EXPECT_TRUE(Lookup(kValueClasses, g)) << g;
  }
  for (size_t i = 0; i < kPointKinds.size(); ++i) {
    EXPECT_EQ(kPointKinds[i], i < kBasicKinds.size() ? kBasicKinds[i]
                                                     : kTypedKinds[i - kBasicKinds.size()]);
  }
  for (auto p : kGatewayProtocols) {
    EXPECT_TRUE(Contains(kMasterProtocols, p));
    EXPECT_TRUE(Lookup(kGatewayRules, p));
    EXPECT_TRUE(Lookup(kMasterRules, p));
    EXPECT_TRUE(Lookup(kProtocolLabels, p));
    EXPECT_FALSE(Lookup(kSetpointFormats, p)->empty());
  }
  EXPECT_EQ(Lookup(kListenAddresses, "network"), "0.0.0.0");
  EXPECT_EQ(Lookup(kOwnCommandTargets, "command_setpoint")->size(), 3u);
  // A setting name has the same range in both tools wherever both have it.
  for (const auto& g : kGatewayRules) {
    for (const Setting& s : g.value) {
      for (const auto& m : kMasterRules) {
        for (const Setting& t : m.value) {
          if (s.name == t.name) {
            EXPECT_EQ(s.low, t.low) << s.name;
            EXPECT_EQ(s.high, t.high) << s.name;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace gateway
