#include "sv/frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "asn1/test_hex.h"
#include "goose/test_util.h"

namespace sv {
namespace {

using asn1::test::Hex;
using asn1::test::HexText;

// Eight 9-2LE slots: four currents and four voltages with their quality words.
const std::string kSeqDataHex =
    "000003e8 00000000 fffffc18 00000000 00000000 00000001 00000005 00000000"
    "000186a0 00000000 fffe7960 00000000 00000000 00000000 00000007 00002000";

Frame SampleFrame() {
  Frame frame;
  frame.destination = {0x01, 0x0C, 0xCD, 0x04, 0x00, 0x01};
  frame.source = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F};
  frame.vlan = VlanTag{4, 0, false};
  frame.app_id = 0x4000;
  Asdu asdu;
  asdu.sv_id = "MU0101";
  asdu.smp_cnt = 4000;
  asdu.conf_rev = 1;
  asdu.smp_synch = 2;
  asdu.seq_data = Hex(kSeqDataHex);
  frame.asdus = {asdu};
  return frame;
}

// Worked out by hand from the frame layout and the savPdu definition.
const std::string kSampleHex =
    "010ccd040001 001a2b3c4d5f 8100 8000 88ba"  // destination, source, 802.1Q tag, EtherType
    "4000 0068 0000 0000"                       // APPID, length 104, reserved1, reserved2
    "605e 800101"                               // savPdu, noASDU 1
    "a259 3057"                                 // the ASDU list and its one ASDU
    "8006 4d5530313031"                         // svID
    "8202 0fa0 8304 00000001 8501 02"           // smpCnt 4000, confRev 1, smpSynch 2
    "8740" +                                    // seqData, 64 octets
    kSeqDataHex;

TEST(SvFrame, DecodesTheKnownAnswer) {
  const Frame frame = DecodeFrame(Hex(kSampleHex));
  EXPECT_EQ(frame, SampleFrame());
  EXPECT_EQ(HexText(EncodeFrame(SampleFrame())), HexText(Hex(kSampleHex)));
  const Asdu& asdu = frame.asdus[0];
  EXPECT_EQ(asdu.Int32At(0), 1000);
  EXPECT_EQ(asdu.Int32At(8), -1000);
  EXPECT_EQ(asdu.Int32At(40), -100000);
  EXPECT_EQ(asdu.Uint32At(60), 0x2000u);
  EXPECT_THROW(asdu.Int32At(61), std::out_of_range);
  EXPECT_THROW(asdu.Int32At(SIZE_MAX), std::out_of_range);
  EXPECT_FALSE(frame.simulate());
}

TEST(SvFrame, RoundTrips) {
  struct Case {
    std::string name;
    std::function<void(Frame&)> change;
  };
  const std::vector<Case> cases = {
      {"untagged and simulated", [](Frame& f) { f.vlan.reset(), f.reserved1 = kSimulateBit; }},
      {"every optional field",
       [](Frame& f) {
         Asdu& a = f.asdus[0];
         a.dat_set = "MU01LD0/LLN0$PhsMeas1";
         a.refr_tm = std::array<uint8_t, 8>{0x65, 0x53, 0xF1, 0x00, 0x80, 0, 0, 0x0A};
         a.smp_rate = 80;
         a.smp_mod = 0;
         a.gm_identity = std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8};
       }},
      {"largest counters",
       [](Frame& f) {
         f.asdus[0].smp_cnt = 0xFFFF, f.asdus[0].conf_rev = 0xFFFFFFFF, f.asdus[0].smp_synch = 255;
       }},
      {"eight ASDUs with other data sizes",
       [](Frame& f) {
         for (uint16_t i = 1; i < 8; ++i) {
           Asdu a = f.asdus[0];
           a.smp_cnt = static_cast<uint16_t>(a.smp_cnt + i);
           a.seq_data.resize(i * 4);
           f.asdus.push_back(a);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame frame = SampleFrame();
    c.change(frame);
    EXPECT_EQ(DecodeFrame(EncodeFrame(frame)), frame);
  }
  Frame simulated = SampleFrame();
  simulated.reserved1 = kSimulateBit | 0x0123;
  EXPECT_TRUE(DecodeFrame(EncodeFrame(simulated)).simulate());
}

TEST(SvFrame, SkipsTheSecurityElementAndPadding) {
  std::vector<uint8_t> bytes = Hex(kSampleHex);
  const std::vector<uint8_t> security = Hex("8102 abcd");
  bytes.insert(bytes.begin() + 31, security.begin(), security.end());
  bytes[27] = 0x62;                  // savPdu length
  bytes[21] = 0x6c;                  // header length
  bytes.insert(bytes.end(), 10, 0);  // padding
  EXPECT_EQ(DecodeFrame(bytes), SampleFrame());
}

TEST(SvFrame, EncoderRefusesAnEmptyFrame) {
  Frame frame = SampleFrame();
  frame.asdus.clear();
  EXPECT_THROW(EncodeFrame(frame), std::invalid_argument);
}

// Offsets into the sample: EtherType 16, length 20, savPdu 26, noASDU 28, the list 31, the ASDU
// 33, svID 35, smpCnt 43, confRev 47, smpSynch 53, seqData 56.
TEST(SvFrame, DecoderRefusesMalformedFrames) {
  const std::vector<goose::test::Refusal> cases = {
      {"GOOSE EtherType", goose::test::Patch(16, "88b8"), 16},
      {"length beyond the frame", goose::test::Patch(20, "0069"), 20},
      {"not a savPdu", goose::test::Patch(26, "61"), 26},
      {"noASDU 0", goose::test::Patch(30, "00"), 28},
      {"noASDU 2 for one ASDU", goose::test::Patch(30, "02"), 28},
      {"svID missing", goose::test::Patch(35, "81"), 35},
      {"smpCnt of 3 octets", goose::test::Patch(44, "03"), 43},
      {"confRev missing", goose::test::Patch(47, "84"), 47},
      {"smpSynch out of order", goose::test::Patch(53, "86"), 53},
      {"seqData constructed", goose::test::Patch(56, "a7"), 56},
  };
  goose::test::ExpectRefusals(Hex(kSampleHex), cases,
                              [](const std::vector<uint8_t>& b) { DecodeFrame(b); });
}

}  // namespace
}  // namespace sv
