#include "tavrin_live/sv_measure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tavrin_live {
namespace {

using Bytes = std::vector<uint8_t>;

// A frame around a hand-written savPdu: destination 01-0C-CD-04-00-01, source
// 00-1A-2B-3C-4D-5F, APPID 0x4000, the header's Length over the rest.
Bytes WithPdu(const Bytes& pdu, bool vlan, uint16_t reserved1 = 0, int length_delta = 0) {
  Bytes f = {0x01, 0x0C, 0xCD, 0x04, 0x00, 0x01, 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F};
  if (vlan) f.insert(f.end(), {0x81, 0x00, 0x80, 0x07});
  const int length = static_cast<int>(pdu.size()) + 8 + length_delta;
  f.insert(f.end(),
           {0x88, 0xBA, 0x40, 0x00, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
            static_cast<uint8_t>(reserved1 >> 8), static_cast<uint8_t>(reserved1), 0x00, 0x00});
  f.insert(f.end(), pdu.begin(), pdu.end());
  return f;
}

// savPdu { noASDU 1, seqASDU { ASDU { svID "MU1" } } } with the ASDU's other fields left out:
// the peek reads no further.
const Bytes kPdu = {0x60, 0x0C, 0x80, 0x01, 0x01, 0xA2, 0x07,
                    0x30, 0x05, 0x80, 0x03, 'M',  'U',  '1'};

TEST(SvPeek, ReadsThePublisherOrRejects) {
  Bytes security = {0x60, 0x0F, 0x80, 0x01, 0x01, 0x81, 0x01, 0x00, 0xA2,
                    0x07, 0x30, 0x05, 0x80, 0x03, 'M',  'U',  '1'};
  Bytes long_forms = {0x60, 0x81, 0x0F, 0x80, 0x01, 0x01, 0xA2, 0x82, 0x00,
                      0x08, 0x30, 0x81, 0x05, 0x80, 0x03, 'M',  'U',  '1'};
  const Bytes plain = WithPdu(kPdu, false);
  Bytes other_type = plain;
  other_type[13] = 0xB8;
  Bytes bad_tag = kPdu;
  bad_tag[0] = 0x61;
  Bytes indefinite = kPdu;
  indefinite[1] = 0x80;
  Bytes three_octets = kPdu;
  three_octets[1] = 0x83;
  Bytes long_id = kPdu;
  long_id[10] = 0x09;  // svID runs past the frame's Length
  struct Case {
    const char* name;
    Bytes frame;
    bool accepted;
    int32_t vlan_id;
  };
  const std::vector<Case> cases = {
      {"plain", WithPdu(kPdu, false), true, -1},
      {"tagged", WithPdu(kPdu, true), true, 7},
      {"0x81 and 0x82 lengths", WithPdu(long_forms, false), true, -1},
      {"padding after the Length",
       [] {
         Bytes f = WithPdu(kPdu, false);
         f.resize(f.size() + 20);
         return f;
       }(),
       true, -1},
      {"short", Bytes(plain.begin(), plain.begin() + 21), false, 0},
      {"GOOSE", other_type, false, 0},
      {"Length below 8", WithPdu(kPdu, false, 0, -static_cast<int>(kPdu.size()) - 1), false, 0},
      {"Length past the packet", WithPdu(kPdu, false, 0, 1), false, 0},
      {"not a savPdu", WithPdu(bad_tag, false), false, 0},
      {"indefinite length", WithPdu(indefinite, false), false, 0},
      {"three length octets", WithPdu(three_octets, false), false, 0},
      {"svID past the end", WithPdu(long_id, false), false, 0},
      {"security element", WithPdu(security, false), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto publisher = PeekSvFrame(c.frame);
    ASSERT_EQ(publisher.has_value(), c.accepted);
    if (!publisher) continue;
    EXPECT_EQ(*publisher, (SvPublisher{0x4000, "01-0C-CD-04-00-01", "00-1A-2B-3C-4D-5F", "MU1",
                                       c.vlan_id, false}));
  }
  EXPECT_TRUE(PeekSvFrame(WithPdu(kPdu, false, 0x8000))->simulate);
  EXPECT_FALSE(PeekSvFrame(WithPdu(kPdu, false, 0x4000))->simulate);
  // A frame of the encoder, tagged, with a long svID.
  sv::Frame frame;
  frame.destination = {0x01, 0x0c, 0xcd, 0x04, 0xab, 0xff};
  frame.vlan = sv::VlanTag{4, 0xFFF, false};
  frame.app_id = 1;
  frame.reserved1 = sv::kSimulateBit;
  sv::Asdu asdu;
  asdu.sv_id = std::string(300, 'x');
  asdu.seq_data = Bytes(64, 0);
  frame.asdus = {asdu, asdu};
  const auto encoded = PeekSvFrame(sv::EncodeFrame(frame));
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->mac, "01-0C-CD-04-AB-FF");
  EXPECT_EQ(encoded->vlan_id, 0xFFF);
  EXPECT_EQ(encoded->sv_id, asdu.sv_id);
  EXPECT_TRUE(encoded->simulate);
  EXPECT_EQ(SvPublisherKey(0x4000, encoded->mac), "16384/01-0C-CD-04-AB-FF");
}

TEST(SvPeek, ReadsBerLengths) {
  struct Case {
    Bytes bytes;
    size_t end;
    int64_t length;
    size_t next;
  };
  const std::vector<Case> cases = {
      {{0x05}, 1, 5, 1},         {{0x7F}, 1, 127, 1},
      {{0x81, 0x80}, 2, 128, 2}, {{0x82, 0x01, 0x00}, 3, 256, 3},
      {{0x80}, 1, -1, 1},        {{0x83, 0, 0, 1}, 4, -1, 1},
      {{0x81}, 1, -1, 1},        {{0x82, 0x01, 0x00}, 2, -1, 1},
      {{0x05}, 0, -1, 0},
  };
  for (const Case& c : cases) {
    size_t position = 0;
    EXPECT_EQ(ReadBerLength(c.bytes, c.end, position), c.length);
    if (c.length >= 0) {
      EXPECT_EQ(position, c.next);
    }
  }
}

sv::Asdu MakeAsdu(uint16_t smp_cnt, std::vector<int32_t> values, std::vector<uint32_t> q = {}) {
  sv::Asdu asdu;
  asdu.sv_id = "MU1";
  asdu.smp_cnt = smp_cnt;
  asdu.conf_rev = 3;
  for (size_t i = 0; i < values.size(); ++i) {
    const uint32_t v = static_cast<uint32_t>(values[i]);
    const uint32_t quality = i < q.size() ? q[i] : 0;
    for (int shift = 24; shift >= 0; shift -= 8) asdu.seq_data.push_back(uint8_t(v >> shift));
    for (int shift = 24; shift >= 0; shift -= 8) asdu.seq_data.push_back(uint8_t(quality >> shift));
  }
  return asdu;
}

TEST(SvMeasure, CountsLostSamplesAndRestartsByTheWrap) {
  struct Case {
    int32_t wrap;
    uint16_t first, second;
    uint64_t lost, restarts;
  };
  const std::vector<Case> cases = {
      {4000, 3999, 0, 0, 0}, {4000, 10, 12, 1, 0}, {4000, 3000, 5, 1004, 0}, {4000, 100, 50, 0, 1},
      {4000, 7, 7, 0, 1},    {4000, 10, 11, 0, 0}, {0, 10, 12, 0, 0},        {-5, 100, 50, 0, 0},
  };
  for (const Case& c : cases) {
    SvStream stream;
    stream.wrap = c.wrap;
    OnSvAsdu(stream, MakeAsdu(c.first, {}), 1);
    OnSvAsdu(stream, MakeAsdu(c.second, {}), 2);
    EXPECT_EQ(stream.lost, c.lost) << c.first << " -> " << c.second;
    EXPECT_EQ(stream.restarts, c.restarts) << c.first << " -> " << c.second;
    EXPECT_EQ(stream.asdus, 2u);
    EXPECT_EQ(stream.last_asdu_ms, 2);
  }
}

TEST(SvMeasure, CopiesTheHeaderAndJudgesQuality) {
  SvStream stream;
  stream.channels = {"IA"};
  stream.channel_states.resize(1);
  sv::Asdu asdu = MakeAsdu(1, {5, 6, 7, 8, 9, 10, 11, 12}, {0x2002});
  asdu.dat_set = "LD/LLN0$DS";
  asdu.smp_rate = 4000;
  asdu.smp_mod = 0;
  asdu.smp_synch = 2;
  OnSvAsdu(stream, asdu, 10);
  EXPECT_EQ(stream.invalid_quality, 1u);
  EXPECT_EQ(stream.dataset, "LD/LLN0$DS");
  EXPECT_EQ(stream.smp_rate, 4000);
  EXPECT_EQ(stream.smp_mod, 0);
  EXPECT_EQ(stream.smp_synch, 2);
  EXPECT_EQ(stream.conf_rev, 3u);
  EXPECT_EQ(stream.data_size, 64);
  // Layout "raw": the first ASDU's sixteen words until a report empties them.
  EXPECT_EQ(stream.raw,
            (std::vector<int64_t>{5, 0x2002, 6, 0, 7, 0, 8, 0, 9, 0, 10, 0, 11, 0, 12, 0}));
  for (uint32_t quality : {0x1u, 0x3u, 0x0u, 0xFFFFFFF1u}) {
    OnSvAsdu(stream, MakeAsdu(2, {1}, {quality}), 11);
  }
  EXPECT_EQ(stream.invalid_quality, 1u);
  OnSvAsdu(stream, MakeAsdu(3, {1}, {0xFFFFFFFEu}), 12);
  EXPECT_EQ(stream.invalid_quality, 2u);
  EXPECT_EQ(stream.dataset, "");  // absent in the later ASDU
  EXPECT_EQ(stream.smp_rate, -1);
  EXPECT_EQ(stream.smp_mod, -1);
  // Without channel names no quality is judged.
  SvStream nameless;
  OnSvAsdu(nameless, MakeAsdu(1, {1}, {2}), 1);
  EXPECT_EQ(nameless.invalid_quality, 0u);
}

TEST(SvMeasure, ShortSeqDataIsNotMeasuredButSampled) {
  SvStream stream;
  stream.layout = "9-2LE";
  stream.per_cycle = 4;
  stream.channels = {"IA", "IB", "IC", "IN", "VA"};
  stream.channel_states.resize(5);
  for (uint16_t n = 0; n < 8; ++n) OnSvAsdu(stream, MakeAsdu(n, {1, 2, 3, 4}), n);
  EXPECT_EQ(stream.data_size, 32);
  EXPECT_EQ(stream.raw, (std::vector<int64_t>{1, 0, 2, 0, 3, 0, 4, 0}));
  for (const SvChannel& channel : stream.channel_states) EXPECT_FALSE(channel.valid);
}

TEST(SvMeasure, MeasuresEachCycleOfA9_2LEStream) {
  constexpr int kN = 80;
  constexpr double kA = 100000;
  const double phi = 30.0 * 3.141592653589793 / 180.0;
  SvStream stream;
  stream.layout = "9-2LE";
  stream.per_cycle = kN;
  stream.wrap = 4000;
  stream.channels = {"IA", "IB"};
  stream.scale = {0.001};
  stream.channel_states.resize(2);
  const auto feed = [&](uint16_t n, double amplitude) {
    const double x = amplitude * std::cos(6.283185307179586 * (n % kN) / kN + phi);
    const int32_t v = static_cast<int32_t>(std::lround(x));
    OnSvAsdu(stream, MakeAsdu(n, {v, v, 0, 0, 0, 0, 0, 0}), n);
  };
  for (uint16_t n = 0; n < 2 * kN; ++n) feed(n, kA);
  const double expected_ia = kA * 0.001 / std::sqrt(2.0);
  const SvChannel& ia = stream.channel_states[0];
  ASSERT_TRUE(ia.valid);
  EXPECT_NEAR(ia.rms, expected_ia, 1e-3);
  EXPECT_NEAR(ia.magnitude, expected_ia, 1e-3);
  EXPECT_NEAR(ia.angle, 30.0, 1e-3);
  EXPECT_NEAR(stream.channel_states[1].rms, kA / std::sqrt(2.0), 1.0);  // no scale entry: 1.0
  EXPECT_TRUE(stream.raw.empty());
  // A cycle with one sample missing brings no new results; the next whole cycle does.
  for (uint16_t n = 2 * kN; n < 3 * kN; ++n) {
    if (n != 2 * kN + 7) feed(n, 2 * kA);
  }
  EXPECT_EQ(stream.lost, 1u);
  EXPECT_NEAR(stream.channel_states[0].rms, expected_ia, 1e-3);
  for (uint16_t n = 3 * kN; n < 4 * kN; ++n) feed(n, 2 * kA);
  EXPECT_NEAR(stream.channel_states[0].rms, 2 * expected_ia, 1e-3);
}

TEST(SvMeasure, OtherLayoutsAndLongChannelListsStayUnmeasured) {
  SvStream raw;
  raw.per_cycle = 2;
  raw.channels = {"IA"};
  raw.channel_states.resize(1);
  for (uint16_t n = 0; n < 4; ++n) OnSvAsdu(raw, MakeAsdu(n, {1, 1, 1, 1, 1, 1, 1, 1}), n);
  EXPECT_FALSE(raw.channel_states[0].valid);

  SvStream wide;
  wide.layout = "9-2LE";
  wide.per_cycle = 2;
  for (int i = 0; i < 10; ++i) wide.channels.push_back("C" + std::to_string(i));
  wide.channel_states.resize(10);
  for (uint16_t n = 0; n < 2; ++n)
    OnSvAsdu(wide, MakeAsdu(n, {1, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 0, 0}), n);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(wide.channel_states[i].valid, i < 8) << i;
}

}  // namespace
}  // namespace tavrin_live
