// The frame-fed receiver: which listener gets a frame, and its validity verdict.
#include "goose/receiver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace goose {
namespace {

constexpr MacAddress kDestination{0x01, 0x0C, 0xCD, 0x01, 0x00, 0x01};

Frame Sample(const std::string& gocb_ref, uint32_t st, uint32_t sq, uint32_t conf_rev = 1,
             std::vector<mms::Value> data = {mms::Value::Boolean(true)}) {
  Frame frame;
  frame.destination = kDestination;
  frame.source = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  frame.app_id = 0x1000;
  frame.pdu.gocb_ref = gocb_ref;
  frame.pdu.time_allowed_to_live_ms = 2000;
  frame.pdu.dat_set = "IED1LD0/LLN0$DS1";
  frame.pdu.st_num = st;
  frame.pdu.sq_num = sq;
  frame.pdu.conf_rev = conf_rev;
  frame.pdu.all_data = std::move(data);
  return frame;
}

struct Seen {
  std::string who;  // "A", "B", "observer"
  bool valid = false;
  uint32_t st = 0;
};

class ReceiverTest : public ::testing::Test {
 protected:
  ReceiverTest() {
    receiver.Subscribe("IED1LD0/LLN0$GO$A", 0x1000, kDestination, Listen("A"));
    b = receiver.Subscribe("IED1LD0/LLN0$GO$B", 0x2000, MacAddress{}, Listen("B"));
    receiver.SetObserver(Listen("observer"));
  }
  Receiver::Listener Listen(std::string who) {
    return [this, who](const Received& r) { seen.push_back({who, r.valid, r.frame.pdu.st_num}); };
  }
  bool Feed(const Frame& frame) { return receiver.Handle(EncodeFrame(frame)); }

  Receiver receiver;
  Receiver::SubscriberId b = 0;
  std::vector<Seen> seen;
};

TEST_F(ReceiverTest, ValidityFollowsSequenceAndLearnedStructure) {
  const std::vector<mms::Value> two{mms::Value::Boolean(true), mms::Value::Integer(3, 32)};
  struct Step {
    const char* what;
    Frame frame;
    bool valid;
  };
  const Step steps[] = {
      {"first frame", Sample("IED1LD0/LLN0$GO$A", 1, 0), true},
      {"sqNum rises", Sample("IED1LD0/LLN0$GO$A", 1, 1), true},
      {"repetition", Sample("IED1LD0/LLN0$GO$A", 1, 1), false},
      {"sqNum falls", Sample("IED1LD0/LLN0$GO$A", 1, 0), false},
      {"next sqNum again", Sample("IED1LD0/LLN0$GO$A", 1, 2), true},
      {"new stNum, sqNum 0", Sample("IED1LD0/LLN0$GO$A", 2, 0), true},
      {"another structure", Sample("IED1LD0/LLN0$GO$A", 2, 1, 1, two), false},
      {"an integer where a boolean was",
       Sample("IED1LD0/LLN0$GO$A", 2, 2, 1, {mms::Value::Integer(1, 32)}), false},
      {"new confRev learns anew", Sample("IED1LD0/LLN0$GO$A", 3, 0, 2, two), true},
      {"which then holds", Sample("IED1LD0/LLN0$GO$A", 3, 1, 2, two), true},
      {"the old structure under the new confRev", Sample("IED1LD0/LLN0$GO$A", 3, 2, 2), false},
  };
  for (const Step& step : steps) {
    seen.clear();
    ASSERT_TRUE(Feed(step.frame)) << step.what;
    ASSERT_EQ(seen.size(), 1u) << step.what;
    EXPECT_EQ(seen[0].who, "A") << step.what;
    EXPECT_EQ(seen[0].valid, step.valid) << step.what;
  }
}

TEST_F(ReceiverTest, DispatchByGocbRefInOrderThenObserver) {
  // APPID and destination never keep a frame from the subscriber of its gocbRef.
  Frame other_appid = Sample("IED1LD0/LLN0$GO$A", 1, 0);
  other_appid.app_id = 0x3FFF;
  other_appid.destination = {0x01, 0x0C, 0xCD, 0x01, 0x00, 0x99};
  EXPECT_TRUE(Feed(other_appid));
  EXPECT_TRUE(Feed(Sample("IED1LD0/LLN0$GO$B", 5, 0)));
  EXPECT_TRUE(Feed(Sample("IED1LD0/LLN0$GO$C", 7, 0)));
  // A second subscriber of the same gocbRef never gets a frame while the first is there.
  receiver.Subscribe("IED1LD0/LLN0$GO$A", 0, {}, Listen("A2"));
  EXPECT_TRUE(Feed(Sample("IED1LD0/LLN0$GO$A", 2, 0)));
  receiver.Unsubscribe(b);
  EXPECT_TRUE(Feed(Sample("IED1LD0/LLN0$GO$B", 6, 0)));
  ASSERT_EQ(seen.size(), 5u);
  const char* expected[] = {"A", "B", "observer", "A", "observer"};
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].who, expected[i]) << i;
  EXPECT_FALSE(seen[2].valid);
  EXPECT_EQ(receiver.subscriber_count(), 2u);
}

TEST_F(ReceiverTest, DropsWhatIsNotGoose) {
  const std::vector<uint8_t> good = EncodeFrame(Sample("IED1LD0/LLN0$GO$A", 1, 0));
  std::vector<std::vector<uint8_t>> bad;
  bad.emplace_back();
  bad.emplace_back(good.begin(), good.begin() + 21);
  std::vector<uint8_t> ether_type = good;
  ether_type[12] = 0x88;
  ether_type[13] = 0xBA;  // Sampled Values
  bad.push_back(ether_type);
  std::vector<uint8_t> short_length = good;
  short_length[16] = 0;
  short_length[17] = 7;
  bad.push_back(short_length);
  std::vector<uint8_t> long_length = good;
  long_length[16] = 0x7F;
  bad.push_back(long_length);
  bad.push_back(EncodeFrame(Sample("", 1, 0)));
  std::vector<uint8_t> not_a_pdu = good;
  not_a_pdu[22] = 0x30;
  bad.push_back(not_a_pdu);
  for (size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(receiver.Handle(bad[i])) << i;
  EXPECT_TRUE(seen.empty());

  // Values that do not decode still reach the subscriber, as an invalid message.
  std::vector<uint8_t> bad_data = good;
  bad_data[bad_data.size() - 3] = 0x9F;  // the boolean's tag inside allData
  EXPECT_TRUE(receiver.Handle(bad_data));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].valid);
}

}  // namespace
}  // namespace goose
