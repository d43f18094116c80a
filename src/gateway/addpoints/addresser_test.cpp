#include "gateway/addpoints/addresser.h"

#include <gtest/gtest.h>

#include "pyjson/value.h"

namespace gateway::addpoints {
namespace {

Value Empty() { return Value(pyjson::NewList()); }

TEST(AddPointsAddresser, FirstAddressesPerProtocolAndKind) {
  Addresser a104("iec104", Empty());
  EXPECT_EQ(a104.Next("single"), 10001);
  EXPECT_EQ(a104.Next("float"), 30001);
  EXPECT_EQ(a104.Next("step_position"), 45001);
  EXPECT_EQ(a104.Next("command_setpoint"), 50001);  // every command shares the block
  EXPECT_EQ(a104.Next("command_step"), 50002);

  Addresser mb("modbus", Empty());
  EXPECT_EQ(mb.Next("float"), 1000);
  EXPECT_EQ(mb.Next("float"), 1002);        // a float takes two registers
  EXPECT_EQ(mb.Next("single"), 0);          // discrete inputs
  EXPECT_EQ(mb.Next("command_single"), 0);  // coils do not clash with them
  Addresser mb2("modbus", Empty());
  EXPECT_EQ(mb2.Next("command_setpoint"), 0);  // registers 0 and 1
  EXPECT_EQ(mb2.Next("double"), 2);

  Addresser dnp("dnp3", Empty());
  EXPECT_EQ(dnp.Next("single"), 0);
  EXPECT_EQ(dnp.Next("double"), 0);
  EXPECT_EQ(dnp.Next("float"), 0);
  EXPECT_EQ(dnp.Next("integer"), 1);  // shares the analog space with float
}

TEST(AddPointsAddresser, ClaimTexts) {
  Addresser a104("iec104", Empty());
  EXPECT_EQ(a104.Claim("single", 0), "the address must be a whole number from 1 to 16777215");
  Addresser mb("modbus", Empty());
  EXPECT_EQ(mb.Claim("float", 70000), "the address must be a whole number from 0 to 65535");
  EXPECT_EQ(mb.Claim("float", 65535), "address 65535 is already used by another point");
  const int64_t got = *mb.Next("double");
  EXPECT_EQ(mb.Claim("double", got), "address 0 is already used by another point");
  EXPECT_EQ(mb.Claim("float", 65534), "");
}

TEST(AddPointsAddresser, CurrentListCellsAreTaken) {
  const Value list = pyjson::Decode(
      R"([{"kind":"command_setpoint","address":0,"format":"int16"},{"kind":"float","address":"3"},
          {"kind":"bogus","address":1}])");
  Addresser mb("modbus", list);
  EXPECT_EQ(mb.Next("double"), 1);  // an int16 set point takes one register
  EXPECT_EQ(mb.Next("double"), 2);  // the text address and the unknown kind take nothing
}

TEST(AddPointsAddresser, FollowAndPair) {
  Addresser dnp("dnp3", Empty());
  EXPECT_EQ(dnp.Follow("command_double", "double", 7), 7);
  EXPECT_EQ(dnp.Follow("command_double", "double", 7), 0);  // 7 taken: the lowest free
  Addresser a104("iec104", Empty());
  EXPECT_EQ(a104.Follow("command_double", "double", 20005), 50005);
  EXPECT_EQ(a104.Follow("single", "command_single", 50007), 10007);

  Addresser p("iec104", pyjson::Decode(R"([{"kind":"command_single","address":50002}])"));
  auto first = p.Pair("double", "command_double");
  EXPECT_TRUE(first.found);
  EXPECT_EQ(first.status, 20001);
  EXPECT_EQ(first.command, 50001);
  auto second = p.Pair("double", "command_double");  // offset 1 skipped for both
  EXPECT_EQ(second.status, 20003);
  EXPECT_EQ(second.command, 50003);
  EXPECT_TRUE(p.Free("double", 20002));
}

TEST(AddPointsAddresser, PairNeverSplitsWhileAPairExists) {
  // Statuses used at every even offset, commands at every odd one up to 99: the first pair is 100.
  auto list = pyjson::NewList();
  for (int i = 0; i < 100; ++i) {
    auto o = pyjson::NewObject();
    o->Set("kind", i % 2 ? "command_double" : "double").Set("address", (i % 2 ? 50001 : 20001) + i);
    list->emplace_back(o);
  }
  Addresser a("iec104", Value(list));
  auto r = a.Pair("double", "command_double");
  EXPECT_EQ(r.status, 20101);
  EXPECT_EQ(r.command, 50101);
  EXPECT_TRUE(a.Free("double", 20002));  // released again
}

}  // namespace
}  // namespace gateway::addpoints
