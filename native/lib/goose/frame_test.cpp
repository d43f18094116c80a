#include "goose/frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "asn1/test_hex.h"
#include "goose/test_util.h"

namespace goose {
namespace {

using asn1::test::Hex;
using asn1::test::HexText;
using mms::Value;

constexpr MacAddress kDestination{0x01, 0x0C, 0xCD, 0x01, 0x00, 0x01};
constexpr MacAddress kSource{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

Frame SampleFrame() {
  Frame frame;
  frame.destination = kDestination;
  frame.source = kSource;
  frame.vlan = VlanTag{4, 0, false};
  frame.app_id = 0x1001;
  Pdu& pdu = frame.pdu;
  pdu.gocb_ref = "IED1LD0/LLN0$GO$gcb01";
  pdu.time_allowed_to_live_ms = 2000;
  pdu.dat_set = "IED1LD0/LLN0$DS1";
  pdu.go_id = "gcb01";
  pdu.t = {0x65, 0xE1, 0xC4, 0xA0, 0x40, 0x00, 0x00, 0x0A};
  pdu.st_num = 1;
  pdu.sq_num = 0;
  pdu.conf_rev = 1;
  pdu.all_data = {Value::Boolean(true), Value::BitString(13), Value::Integer(5)};
  return frame;
}

// Worked out by hand from the frame layout and the goosePdu definition.
const std::string kSampleHex =
    "010ccd010001 001a2b3c4d5e 8100 8000 88b8"         // destination, source, 802.1Q tag, EtherType
    "1001 0067 0000 0000"                              // APPID, length 103, reserved1, reserved2
    "615d"                                             // goosePdu, 93 octets
    "8015 494544314c44302f4c4c4e3024474f246763623031"  // gocbRef
    "8102 07d0"                                        // timeAllowedtoLive 2000
    "8210 494544314c44302f4c4c4e3024445331"            // datSet
    "8305 6763623031"                                  // goID
    "8408 65e1c4a04000000a"                            // t
    "850101 860100 870100 880101 890100 8a0103"        // stNum .. numDatSetEntries
    "ab0b 8301ff 8403030000 850105";                   // allData

TEST(GooseFrame, EncodesTheKnownAnswer) {
  EXPECT_EQ(HexText(EncodeFrame(SampleFrame())), HexText(Hex(kSampleHex)));
  EXPECT_EQ(DecodeFrame(Hex(kSampleHex)), SampleFrame());
}

TEST(GooseFrame, RoundTrips) {
  struct Case {
    std::string name;
    std::function<void(Frame&)> change;
  };
  const std::vector<Case> cases = {
      {"untagged without goID", [](Frame& f) { f.vlan.reset(), f.pdu.go_id.reset(); }},
      {"tag bits",
       [](Frame& f) {
         f.vlan = VlanTag{7, 4095, true};
       }},
      {"reserved words", [](Frame& f) { f.reserved1 = 0x8000, f.reserved2 = 0xFFFF; }},
      {"largest counters",
       [](Frame& f) {
         f.pdu.st_num = f.pdu.sq_num = f.pdu.conf_rev = f.pdu.time_allowed_to_live_ms = 0xFFFFFFFF;
       }},
      {"flags", [](Frame& f) { f.pdu.simulation = f.pdu.nds_com = true; }},
      {"empty dataset and texts",
       [](Frame& f) { f.pdu.all_data.clear(), f.pdu.dat_set.clear(), f.pdu.go_id = ""; }},
      {"nested and every kind",
       [](Frame& f) {
         f.pdu.all_data = {
             Value::Structure(
                 {Value::Integer(-3, 8), Value::BitString(2), Value::UtcTime(1700000000123, 0x0A)}),
             Value::Array({Value::Float(1.5f), Value::Float(-0.25f)}),
             Value::Double(3.25),
             Value::Unsigned(4000000000u, 32),
             Value::OctetString({1, 2, 3}),
             Value::VisibleString("text"),
             Value::MmsString("unicode \xc3\xa9"),
             Value::BinaryTime(true, 1000, 2),
             Value::Structure({}),
         };
       }},
      {"long PDU with long-form lengths",
       [](Frame& f) { f.pdu.all_data.assign(200, Value::Integer(1000, 32)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame frame = SampleFrame();
    c.change(frame);
    const std::vector<uint8_t> bytes = EncodeFrame(frame);
    EXPECT_EQ(DecodeFrame(bytes), frame);
  }
}

TEST(GooseFrame, IgnoresEthernetPaddingAfterTheLength) {
  std::vector<uint8_t> bytes = EncodeFrame(SampleFrame());
  bytes.insert(bytes.end(), 20, 0);
  EXPECT_EQ(DecodeFrame(bytes), SampleFrame());
}

TEST(GooseFrame, EncoderRefusesWhatCannotBeSent) {
  Frame big = SampleFrame();
  big.pdu.all_data.assign(1, Value::OctetString(std::vector<uint8_t>(1500, 0)));
  EXPECT_THROW(EncodeFrame(big), std::length_error);

  // The largest dataset that fits makes a frame of exactly 1518 octets; one octet more is refused.
  Frame fit = SampleFrame();
  size_t n = 1500;
  for (;; --n) {
    fit.pdu.all_data = {Value::OctetString(std::vector<uint8_t>(n, 0))};
    try {
      EXPECT_EQ(EncodeFrame(fit).size(), kMaxFrameSize);
      break;
    } catch (const std::length_error&) {
    }
  }
  EXPECT_EQ(n, 1400u);  // 118 octets of headers around it

  Frame tag = SampleFrame();
  tag.vlan->priority = 8;
  EXPECT_THROW(EncodeFrame(tag), std::invalid_argument);
  tag.vlan = VlanTag{0, 4096, false};
  EXPECT_THROW(EncodeFrame(tag), std::invalid_argument);
}

// Offsets into the sample: the EtherType at 16, APPID 18, length 20, goosePdu 26, its fields
// from 28 (gocbRef), t at 80, stNum 90, allData 108.
TEST(GooseFrame, DecoderRefusesMalformedFrames) {
  const std::vector<test::Refusal> cases = {
      {"shorter than the fixed header", [](std::vector<uint8_t>& b) { b.resize(21); }, 21},
      {"tagged and too short", [](std::vector<uint8_t>& b) { b.resize(25); }, 25},
      {"not GOOSE", test::Patch(16, "88ba"), 16},
      {"length beyond the frame", test::Patch(20, "0068"), 20},
      {"length below the header", test::Patch(20, "0007"), 20},
      {"length cuts the PDU", test::Patch(20, "0066"), 27},
      {"no goosePdu", test::Patch(20, "0008"), 26},
      {"management PDU instead", test::Patch(26, "60"), 26},
      {"octets after the PDU inside the length",
       [](std::vector<uint8_t>& b) {
         b.push_back(0x05);  // a NULL element
         b.push_back(0x00);
         b[21] = 0x69;
       },
       121},
      {"gocbRef missing", test::Patch(28, "9a"), 28},
      {"t of 7 octets",
       [](std::vector<uint8_t>& b) {
         b[81] = 7;
         b.erase(b.begin() + 89);
         b[27] = 0x5c;
         b[21] = 0x66;
       },
       80},
      {"stNum above 32 bits",
       [](std::vector<uint8_t>& b) {
         b.erase(b.begin() + 90, b.begin() + 93);
         const std::vector<uint8_t> wide = Hex("8505 0100000000");
         b.insert(b.begin() + 90, wide.begin(), wide.end());
         b[27] = 0x61;
         b[21] = 0x6b;
       },
       90},
      {"negative sqNum", test::Patch(95, "ff"), 93},
      {"fields out of order", test::Patch(93, "85"), 93},
      {"count differs from allData", test::Patch(107, "02"), 108},
      {"unknown Data kind inside allData", test::Patch(110, "88"), 110},
  };
  test::ExpectRefusals(Hex(kSampleHex), cases,
                       [](const std::vector<uint8_t>& b) { DecodeFrame(b); });
}

TEST(GooseFrame, KeepsTheHeaderOfAFrameWithBadData) {
  std::vector<uint8_t> bytes = Hex(kSampleHex);
  bytes[107] = 0x02;  // numDatSetEntries 2 for 3 values
  DecodeOptions options;
  options.keep_bad_data = true;
  const Frame frame = DecodeFrame(bytes, options);
  EXPECT_EQ(frame.pdu.gocb_ref, "IED1LD0/LLN0$GO$gcb01");
  EXPECT_EQ(frame.pdu.st_num, 1u);
  EXPECT_TRUE(frame.pdu.all_data.empty());
  EXPECT_EQ(frame.pdu.data_error, "allData holds 3 values, numDatSetEntries says 2 at offset 108");

  // A fault before allData is still refused.
  bytes[93] = 0x85;
  EXPECT_THROW(DecodeFrame(bytes, options), DecodeError);
}

TEST(GooseFrame, LimitsNesting) {
  Value deep = Value::Integer(1);
  for (int i = 0; i < 10; ++i) deep = Value::Structure({deep});
  Frame frame = SampleFrame();
  frame.pdu.all_data = {deep};
  const std::vector<uint8_t> bytes = EncodeFrame(frame);
  DecodeOptions options;
  options.max_nesting = 10;
  EXPECT_EQ(DecodeFrame(bytes, options), frame);
  options.max_nesting = 9;
  EXPECT_THROW(DecodeFrame(bytes, options), DecodeError);
}

TEST(GooseFrame, TimeAndAddressTexts) {
  // 1.5 s plus one nanosecond: the fraction is half of 2^24, truncated.
  EXPECT_EQ(UtcTimeFromNs(1'500'000'001, 0x0A),
            (std::array<uint8_t, 8>{0, 0, 0, 1, 0x80, 0, 0, 0x0A}));
  Pdu pdu;
  pdu.t = UtcTimeFromNs(1700000000123456789, 0);
  EXPECT_EQ(pdu.TimeMs(), 1700000000123u);
  EXPECT_EQ(FormatMac(kDestination), "01-0C-CD-01-00-01");
}

}  // namespace
}  // namespace goose
