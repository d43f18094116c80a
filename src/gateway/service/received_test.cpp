#include "gateway/service/received.h"

#include <gtest/gtest.h>

namespace gateway::service {
namespace {

using pyjson::Decode;

std::string C(const pyjson::Object& o) { return o.MarshalJSON(); }

TEST(ReceivedTableTest, SnapshotsStayAsTakenWhileMergesPublishNewTables) {
  ReceivedTable received;
  EXPECT_EQ(C(*received.Take().table), "{}");
  EXPECT_EQ(received.Take().device, nullptr);
  received.Merge(*Decode(R"([{"group":"float","address":1,"value":1}])").AsList());
  const ReceivedTable::Snapshot first = received.Take();
  const std::string first_text = C(*first.table);
  // A malformed element stops its batch; the element before it is merged all the same.
  received.Merge(*Decode(R"([{"group":"float","address":1,"value":2},3,
                             {"group":"float","address":9,"value":9}])")
                      .AsList());
  EXPECT_EQ(C(*first.table), first_text);
  const ReceivedTable::Snapshot second = received.Take();
  EXPECT_EQ(second.table->Keys(), (std::vector<std::string>{"float:1"}));
  EXPECT_EQ(pyjson::Compact(*second.table->Find("float:1")->AsObject()->Find("value")), "2");
}

TEST(ReceivedTableTest, AnotherDeviceStartsAnEmptyTable) {
  ReceivedTable received;
  const auto device = Decode(R"(["iec104","10.0.0.1",2404])").AsList();
  EXPECT_TRUE(received.ForDevice(device));
  received.Merge(*Decode(R"([{"group":"float","address":1,"value":1}])").AsList());
  EXPECT_FALSE(received.ForDevice(Decode(R"(["iec104","10.0.0.1",2404])").AsList()));
  EXPECT_EQ(received.Take().table->Len(), 1u);
  EXPECT_TRUE(received.ForDevice(Decode(R"(["iec104","10.0.0.1",2405])").AsList()));
  const ReceivedTable::Snapshot now = received.Take();
  EXPECT_EQ(now.table->Len(), 0u);
  EXPECT_EQ(pyjson::Compact(pyjson::Value(now.device)), R"(["iec104","10.0.0.1",2405])");
}

}  // namespace
}  // namespace gateway::service
