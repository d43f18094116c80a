#include "tavrin_goose/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrin_goose/test_frames.h"

namespace tavrin_goose {
namespace {

using Bytes = std::vector<uint8_t>;

// Addresses, then `rest` (from the EtherType or the VLAN tag on).
Bytes Header(std::initializer_list<uint8_t> rest) {
  Bytes b = {0x01, 0x0C, 0xCD, 0x01, 0x00, 0x01, 0x02, 0xAA, 0xBB, 0x00, 0x00, 0x07};
  b.insert(b.end(), rest);
  return b;
}
// The GOOSE header after the EtherType: APPID 0x1234, length and reserved words.
const std::initializer_list<uint8_t> kGoose = {0x88, 0xB8, 0x12, 0x34, 0, 0, 0, 0, 0, 0};

Bytes Untagged(std::initializer_list<uint8_t> pdu, size_t pad_to = 0) {
  Bytes b = Header(kGoose);
  b.insert(b.end(), pdu);
  if (b.size() < pad_to) b.resize(pad_to, 0);
  return b;
}

TEST(FrameParse, ReadsAddressesTagAppIdAndGocbRef) {
  struct Case {
    std::string name;
    Bytes frame;
    bool vlan;
    std::string gocb_ref;
  };
  Bytes tagged = Header({0x81, 0x00, 0x80, 0x05});
  tagged.insert(tagged.end(), kGoose);
  tagged.insert(tagged.end(), {0x61, 0x05, 0x80, 0x03, 'a', 'b', 'c'});
  const Case cases[] = {
      {"short form", Untagged({0x61, 0x05, 0x80, 0x03, 'r', 'e', 'f'}), false, "ref"},
      {"VLAN tag", tagged, true, "abc"},
      {"three length bytes", Untagged({0x61, 0x83, 0x00, 0x00, 0x05, 0x80, 0x01, 'x'}), false, "x"},
      {"long-form gocbRef length", Untagged({0x61, 0x81, 0x05, 0x80, 0x81, 0x02, 'g', 'o'}), false,
       "go"},
      {"empty gocbRef", Untagged({0x61, 0x02, 0x80, 0x00}, 30), false, ""},
      {"PDU length beyond the frame", Untagged({0x61, 0x82, 0x7F, 0xFF, 0x80, 0x01, 'z'}), false,
       "z"},
      {"bytes kept as they are", Untagged({0x61, 0x04, 0x80, 0x02, 0xFF, 0x00}), false,
       std::string("\xFF\x00", 2)},
  };
  for (const Case& c : cases) {
    Info info;
    ASSERT_EQ(Parse(c.frame, info), nullptr) << c.name;
    EXPECT_EQ(info.vlan, c.vlan) << c.name;
    EXPECT_EQ(info.gocb_ref, c.gocb_ref) << c.name;
    EXPECT_EQ(info.app_id, 0x1234) << c.name;
    EXPECT_EQ(info.length, c.frame.size()) << c.name;
    EXPECT_EQ(MacText(info.dst), "01-0C-CD-01-00-01");
    EXPECT_EQ(MacText(info.src), "02-AA-BB-00-00-07");
    EXPECT_TRUE(Multicast(info.dst));
    EXPECT_FALSE(Multicast(info.src));
  }
}

TEST(FrameParse, RefusesWithTheTextOfEachFault) {
  struct Case {
    std::string name;
    Bytes frame;
    std::string error;
  };
  Bytes tagged_cut = Header({0x81, 0x00, 0x80, 0x05});
  tagged_cut.insert(tagged_cut.end(), kGoose);
  tagged_cut.push_back(0x61);  // 27 bytes: the PDU length would start at the end
  Bytes wrong_tag = Header({0x81, 0x01, 0x80, 0x05});
  wrong_tag.insert(wrong_tag.end(), kGoose);
  wrong_tag.insert(wrong_tag.end(), {0x61, 0x03, 0x80, 0x01, 'a'});
  Bytes short_frame = Untagged({0x61, 0x03, 0x80, 0x01, 'a'});
  short_frame.resize(25);
  const Case cases[] = {
      {"25 bytes", short_frame, "not a GOOSE frame"},
      {"another EtherType", Header({0x88, 0xBA, 0, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x03, 0x80, 0x01}),
       "not a GOOSE frame"},
      {"0x8101 is no tag", wrong_tag, "not a GOOSE frame"},
      {"tag too short for the header",
       Header({0x81, 0x00, 0x80, 0x05, 0x88, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0}), "not a GOOSE frame"},
      {"26 bytes, no goosePdu", Untagged({0x62, 0x00, 0x00, 0x00}), "GOOSE frame without goosePdu"},
      {"length at the end", tagged_cut, "GOOSE length is truncated"},
      {"four length bytes", Untagged({0x61, 0x84, 0, 0, 0, 5, 0x80, 0x01, 'a'}),
       "GOOSE length is not supported"},
      {"indefinite length", Untagged({0x61, 0x80, 0x80, 0x01, 'a'}),
       "GOOSE length is not supported"},
      {"length bytes past the end", Untagged({0x61, 0x83, 0x00, 0x00}),
       "GOOSE length is not supported"},
      {"first field is not gocbRef", Untagged({0x61, 0x03, 0x81, 0x01, 0x05}),
       "GOOSE frame without gocbRef"},
      {"empty goosePdu at the end", Untagged({0x61, 0x82, 0x00, 0x00}),
       "GOOSE frame without gocbRef"},
      {"gocbRef length at the end", Untagged({0x61, 0x81, 0x05, 0x80}),
       "GOOSE length is truncated"},
      {"gocbRef cut", Untagged({0x61, 0x05, 0x80, 0x09, 'a', 'b'}), "GOOSE gocbRef is truncated"},
  };
  for (const Case& c : cases) {
    Info info;
    const char* error = Parse(c.frame, info);
    ASSERT_NE(error, nullptr) << c.name;
    EXPECT_EQ(std::string(error), c.error) << c.name;
  }
}

TEST(FrameParse, ReadsEncodedFrames) {
  const Mac src = {0x02, 0x11, 0x22, 0x00, 0x00, 0x01};
  for (const bool vlan : {false, true}) {
    const Bytes frame =
        test::GooseFrame(src, "IED1LD0/LLN0$GO$gcb1", std::nullopt, test::kDst, 0x3FFF, vlan);
    Info info;
    ASSERT_EQ(Parse(frame, info), nullptr);
    EXPECT_EQ(info.src, src);
    EXPECT_EQ(info.vlan, vlan);
    EXPECT_EQ(info.app_id, 0x3FFF);
    EXPECT_EQ(info.gocb_ref, "IED1LD0/LLN0$GO$gcb1");
  }
}

}  // namespace
}  // namespace tavrin_goose
