#include "sv/receiver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sv {
namespace {

const MacAddress kMacA = {0x01, 0x0C, 0xCD, 0x04, 0x00, 0x01};
const MacAddress kMacB = {0x01, 0x0C, 0xCD, 0x04, 0x00, 0x02};

Frame MakeFrame(const MacAddress& destination, uint16_t app_id, size_t asdus, bool vlan) {
  Frame frame;
  frame.destination = destination;
  frame.source = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F};
  if (vlan) frame.vlan = VlanTag{4, 7, false};
  frame.app_id = app_id;
  for (size_t i = 0; i < asdus; ++i) {
    Asdu asdu;
    asdu.sv_id = "MU" + std::to_string(i);
    asdu.smp_cnt = static_cast<uint16_t>(i);
    asdu.conf_rev = 1;
    asdu.seq_data = std::vector<uint8_t>(64, 0);
    frame.asdus.push_back(asdu);
  }
  return frame;
}

TEST(SvReceiver, GivesEachFrameToTheFirstSubscriberOfItsAppIdAndDestination) {
  Receiver receiver;
  std::vector<std::string> seen;
  const auto record = [&](const std::string& who) {
    return [&seen, who](const Frame&, const Asdu& asdu) { seen.push_back(who + asdu.sv_id); };
  };
  receiver.Subscribe(kMacA, 0x4000, record("a:"));
  const auto second = receiver.Subscribe(kMacA, 0x4000, record("a2:"));
  receiver.Subscribe(kMacB, 0x4000, record("b:"));
  receiver.Subscribe(kMacA, 0x4001, record("c:"));

  struct Case {
    Frame frame;
    bool taken;
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {MakeFrame(kMacA, 0x4000, 1, false), true, {"a:MU0"}},
      {MakeFrame(kMacA, 0x4000, 3, true), true, {"a:MU0", "a:MU1", "a:MU2"}},
      {MakeFrame(kMacB, 0x4000, 1, true), true, {"b:MU0"}},
      {MakeFrame(kMacA, 0x4001, 1, false), true, {"c:MU0"}},
      {MakeFrame(kMacB, 0x4001, 1, false), false, {}},  // MAC of one, APPID of another
      {MakeFrame(kMacA, 0x4002, 1, false), false, {}},
  };
  for (const Case& c : cases) {
    seen.clear();
    EXPECT_EQ(receiver.Handle(EncodeFrame(c.frame)), c.taken);
    EXPECT_EQ(seen, c.seen);
  }
  receiver.Unsubscribe(receiver.Subscribe(kMacB, 0x4002, record("gone:")));
  receiver.Unsubscribe(12345);
  EXPECT_EQ(receiver.subscriber_count(), 4u);
  EXPECT_FALSE(receiver.Handle(EncodeFrame(MakeFrame(kMacB, 0x4002, 1, false))));
  (void)second;
}

TEST(SvReceiver, DropsFramesThatAreNotWholeSampledValues) {
  Receiver receiver;
  int calls = 0;
  receiver.Subscribe(kMacA, 0x4000, [&](const Frame&, const Asdu&) { ++calls; });
  std::vector<uint8_t> good = EncodeFrame(MakeFrame(kMacA, 0x4000, 1, false));
  std::vector<uint8_t> other_type = good;
  other_type[13] = 0xB8;  // GOOSE
  std::vector<uint8_t> cut(good.begin(), good.end() - 5);
  const std::vector<std::vector<uint8_t>> frames = {
      {}, std::vector<uint8_t>(good.begin(), good.begin() + 15), other_type, cut};
  for (const auto& frame : frames) EXPECT_FALSE(receiver.Handle(frame));
  EXPECT_EQ(calls, 0);
}

TEST(SvReceiver, WithoutAnOpenAdapterNothingIsRead) {
  Receiver receiver;
  EXPECT_FALSE(receiver.Tick());
  EXPECT_FALSE(receiver.StartThreadless("trv-no-such-if0"));
  EXPECT_FALSE(receiver.last_error().empty());
  EXPECT_FALSE(receiver.Start("trv-no-such-if0"));
  EXPECT_FALSE(receiver.IsRunning());
  receiver.Stop();
  receiver.StopThreadless();
}

}  // namespace
}  // namespace sv
