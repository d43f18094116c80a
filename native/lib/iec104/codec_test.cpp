/*
 * Checks the codec against fixed octets, round trips, limits and malformed input. Most cases build
 * an Asdu or start from hex text, pass it through the frame functions or Asdu::Parse, and compare
 * fields or octets. Round trips alone would miss an error made alike in both directions, so known
 * octets are compared as well. Tables of cases run in loops, with SCOPED_TRACE naming the case
 * that fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "iec104/apdu.h"
#include "iec104/asdu.h"
#include "iec104/testing/samples.h"

namespace iec104 {
namespace {

using testing::Hex;
using testing::HexText;

// Each frame is checked in both directions: the built octets must equal the hex text, and the
// frame read from that text must encode to it again.
TEST(Iec104Codec, GoldenFramesBothWays) {
  for (const auto& golden : testing::GoldenFrames()) {
    SCOPED_TRACE(golden.name);
    const std::vector<uint8_t> bytes = Hex(golden.hex);
    EXPECT_EQ(HexText(golden.build()), HexText(bytes));
    size_t used = 0;
    const auto apdu = ReadApdu(bytes, &used);
    ASSERT_TRUE(apdu.has_value());
    EXPECT_EQ(used, bytes.size());
    EXPECT_EQ(HexText(Encode(*apdu)), HexText(bytes));
  }
}

TEST(Iec104Codec, GoldenFramesReadAsTheirFields) {
  size_t used = 0;
  // Sequence numbers sit one bit up in their two octets, low octet first: FE FF is 65534, and half
  // of it is 32767.
  auto s = ReadApdu(Hex("68 04 01 00 FE FF"), &used);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->format, FrameFormat::kS);
  EXPECT_EQ(s->recv_seq, 32767);

  auto u = ReadApdu(Hex("68 04 0B 00 00 00"), &used);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->format, FrameFormat::kU);
  EXPECT_EQ(u->function, UFunction::kStartDtCon);

  // The length 0x15 is 21: four control octets, the six-octet header, three of address, one of
  // value and seven of time. The station address 01 02 reads as 513.
  auto i =
      ReadApdu(Hex("68 15 04 00 00 00 1E 01 03 03 01 02 64 00 00 01 2A 76 2D 0D B1 05 18"), &used);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->format, FrameFormat::kI);
  EXPECT_EQ(i->send_seq, 2);
  const Asdu a = Asdu::Parse(i->asdu);
  EXPECT_EQ(a.type(), M_SP_TB_1);
  EXPECT_EQ(a.cot(), cot::kSpontaneous);
  EXPECT_EQ(a.oa(), 3);
  EXPECT_EQ(a.ca(), 513);
  const InformationObject o = a.Element(0);
  EXPECT_EQ(o.ioa, 100u);
  EXPECT_EQ(o.value, 1);
  ASSERT_TRUE(o.time);
  // 2A 76 is 30250 ms, followed by minute 45, hour 13, day 17 with weekday 5, month 5 and year 24:
  // 2024-05-17 13:45:30.250.
  EXPECT_EQ(o.time->ms, testing::kSampleTimeMs);

  // The cause octet C7 holds the test bit 0x80, the negative bit 0x40 and cause 7. The last octet
  // 85 is select, qualifier 1 and state 1.
  auto c = ReadApdu(Hex("68 0E 06 00 08 00 2D 01 C7 00 05 00 88 13 00 85"), &used);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->send_seq, 3);
  EXPECT_EQ(c->recv_seq, 4);
  const Asdu command = Asdu::Parse(c->asdu);
  EXPECT_TRUE(command.negative());
  EXPECT_TRUE(command.test());
  EXPECT_EQ(command.cot(), cot::kActivationCon);
  EXPECT_TRUE(command.Element(0).select);
  EXPECT_EQ(command.Element(0).qualifier, 1);
}

using testing::TypeSample;
using testing::TypeSamples;

// Uses the largest send number and station address, so a field cut short would show. Two objects
// are needed to prove the step from one element to the next.
TEST(Iec104Codec, EveryTypeRoundTripsThroughAnApdu) {
  for (const TypeSample& sample : TypeSamples()) {
    SCOPED_TRACE(std::string(TypeIdName(sample.type)));
    Asdu asdu = Asdu::Create(sample.type, false, cot::kSpontaneous, 7, 65535, true, false);
    ASSERT_TRUE(asdu.AddObject(sample.a));
    ASSERT_TRUE(asdu.AddObject(sample.b));
    const std::vector<uint8_t> frame = EncodeI(32767, 12345, asdu.bytes());
    size_t used = 0;
    const auto apdu = ReadApdu(frame, &used);
    ASSERT_TRUE(apdu);
    EXPECT_EQ(apdu->send_seq, 32767);
    EXPECT_EQ(apdu->recv_seq, 12345);
    const Asdu back = Asdu::Parse(apdu->asdu);
    EXPECT_EQ(back.type(), sample.type);
    EXPECT_EQ(back.element_count(), 2);
    EXPECT_EQ(back.cot(), cot::kSpontaneous);
    EXPECT_EQ(back.oa(), 7);
    EXPECT_EQ(back.ca(), 65535);
    EXPECT_TRUE(back.test());
    EXPECT_FALSE(back.negative());
    // Compares all fields, so a sample may set only those that its type carries; others come back
    // as defaults.
    EXPECT_EQ(back.Element(0), sample.a);
    EXPECT_EQ(back.Element(1), sample.b);
    EXPECT_EQ(back.FirstIoa(), sample.a.ioa);
  }
}

// Sequences store one address, so the second must be derived on reading and enforced on adding.
TEST(Iec104Codec, SequenceOfElementsCountsUpFromTheFirstAddress) {
  for (const TypeSample& sample : TypeSamples()) {
    SCOPED_TRACE(std::string(TypeIdName(sample.type)));
    Asdu asdu = Asdu::Create(sample.type, true, cot::kInterrogatedByStation, 0, 1);
    InformationObject a = sample.a, b = sample.b;
    a.ioa = 700;
    b.ioa = 701;
    ASSERT_TRUE(asdu.AddObject(a));
    b.ioa = 705;
    // The refusal must leave the ASDU unchanged, because 701 is added to the same one next.
    EXPECT_FALSE(asdu.AddObject(b)) << "a gap in a sequence";
    b.ioa = 701;
    ASSERT_TRUE(asdu.AddObject(b));
    // The header, a single address and two bare elements.
    EXPECT_EQ(asdu.size(), 6u + 3u + 2u * ElementSize(sample.type));
    const Asdu back = Asdu::Parse(asdu.bytes());
    EXPECT_TRUE(back.sequence());
    EXPECT_EQ(back.Element(0), a);
    EXPECT_EQ(back.Element(1), b);
  }
}

// Covers both bounds, truncation of scaled values and NaN. The expected values are exact in
// binary, so plain equality works: 2.0 as a normalized value becomes 32767 / 32768.
TEST(Iec104Codec, ValuesOutsideTheirFieldSaturate) {
  struct Case {
    uint8_t type;
    double value;
    double expected;
  } cases[] = {
      {M_ME_NB_1, 40000, 32767}, {M_ME_NB_1, -1e9, -32768},
      {M_ME_NB_1, 12.9, 12},     {M_ME_NA_1, 2.0, 32767 / 32768.0},
      {M_ME_NA_1, -3.0, -1.0},   {M_ME_NA_1, 0.25, 0.25},
      {M_ST_NA_1, 100, 63},      {M_ST_NA_1, -100, -64},
      {M_DP_NA_1, 7, 3},         {M_ME_NB_1, std::nan(""), 0},
      {M_BO_NA_1, -1, 0},        {M_BO_NA_1, 1e12, 4294967295.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.value));
    Asdu asdu = Asdu::Create(c.type, false, cot::kSpontaneous, 0, 1);
    InformationObject o;
    o.value = c.value;
    ASSERT_TRUE(asdu.AddObject(o));
    EXPECT_EQ(asdu.Element(0).value, c.expected);
  }
}

// An ASDU of 249 octets leaves 243 after the header. Either this space or the count of 127 ends
// the filling, and the cases cover both.
TEST(Iec104Codec, AnAsduIsFullWhenTheNextObjectDoesNotFit) {
  struct Case {
    uint8_t type;
    bool sequence;
    int fits;
  } cases[] = {
      {M_ME_NC_1, false, 30},  // 243 octets of objects / 8
      {M_ME_NC_1, true, 48},   // (243 - 3) / 5
      {M_ME_TF_1, false, 16},  // 243 / 15
      {M_SP_NA_1, true, 127},  // the element count ends first
      {M_SP_NA_1, false, 60},  // 243 / 4
      {C_RD_NA_1, false, 81},  // addresses alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(TypeIdName(c.type)) + (c.sequence ? " SQ" : ""));
    Asdu asdu = Asdu::Create(c.type, c.sequence, cot::kInterrogatedByStation, 0, 1);
    InformationObject o;
    int added = 0;
    // The comma expression sets the address and then passes the object. Addresses rise by one, as
    // a sequence demands, and the loop ends at the first refusal.
    for (uint32_t ioa = 1; asdu.AddObject((o.ioa = ioa, o)); ++ioa) ++added;
    EXPECT_EQ(added, c.fits);
    EXPECT_LE(asdu.size(), 249u);
    EXPECT_EQ(Asdu::Parse(asdu.bytes()).element_count(), c.fits);
  }
  Asdu unknown = Asdu::Create(2, false, cot::kSpontaneous, 0, 1);  // no element coding
  EXPECT_FALSE(unknown.AddObject(InformationObject{}));
  Asdu sp = Asdu::Create(M_SP_NA_1, false, cot::kSpontaneous, 0, 1);
  InformationObject too_far;
  // One past the largest address that three octets can hold.
  too_far.ioa = kMaxIoa + 1;
  EXPECT_FALSE(sp.AddObject(too_far));
}

// The cases go through ReadApdu, so it must refuse bad objects as well as bad framing. A count of
// 2 for type 0x64 calls for 2 * (3 + 1) = 8 octets where the frame has 4.
TEST(Iec104Codec, MalformedInputIsRefused) {
  struct Case {
    const char* name;
    const char* hex;
  } cases[] = {
      {"wrong start octet", "69 04 07 00 00 00"},
      {"length below 4", "68 03 07 00 00"},
      {"length above 253", "68 FE 00 00 00 00"},
      {"S frame with payload", "68 05 01 00 00 00 00"},
      {"U frame with two functions", "68 04 0F 00 00 00"},
      {"U frame without function", "68 04 03 00 00 00"},
      {"I frame with a short ASDU", "68 09 00 00 00 00 64 01 06 00 01"},
      {"count larger than the objects", "68 0E 00 00 00 00 64 02 06 00 01 00 00 00 00 14"},
      {"objects beyond the count", "68 0E 00 00 00 00 64 00 06 00 01 00 00 00 00 14"},
      {"count 127 with one object", "68 0E 00 00 00 00 64 7F 06 00 01 00 00 00 00 14"},
      {"sequence past the highest address", "68 0E 00 00 00 00 01 82 03 00 01 00 FF FF FF 01 00"},
      {"sequence without elements but objects", "68 0D 00 00 00 00 01 80 03 00 01 00 01 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t used = 0;
    EXPECT_THROW(ReadApdu(Hex(c.hex), &used), CodecError);
  }
  // One octet over the limit. Type 200 has no element coding, so no count check could refuse it,
  // only the length.
  std::vector<uint8_t> too_long(250, 0);
  too_long[0] = 200;
  EXPECT_THROW(Asdu::Parse(too_long), CodecError);
}

// A frame cut short is not an error: each proper prefix, the empty one included, gives no value
// and does not throw.
TEST(Iec104Codec, IncompleteFramesWaitForMoreOctets) {
  const std::vector<uint8_t> frame = Hex("68 0E 00 00 00 00 64 01 06 00 01 00 00 00 00 14");
  for (size_t n = 0; n < frame.size(); ++n) {
    size_t used = 0;
    EXPECT_FALSE(ReadApdu(std::span(frame).first(n), &used)) << n;
  }
  // A reader fed one octet at a time yields each frame once, in order.
  ApduReader reader;
  std::vector<uint8_t> stream = frame;
  const auto s = EncodeS(9);
  stream.insert(stream.end(), s.begin(), s.end());
  std::vector<Apdu> got;
  for (uint8_t b : stream) {
    // Next is called until it has nothing more after each octet, so a frame must come out once,
    // when its last octet arrives.
    reader.Append(std::span(&b, 1));
    while (auto apdu = reader.Next()) got.push_back(*apdu);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].format, FrameFormat::kI);
  EXPECT_EQ(got[1].recv_seq, 9);
  EXPECT_TRUE(reader.empty());
}

TEST(Iec104Codec, UncodedTypesPassWithTheirFirstAddress) {
  // M_SP_TA_1 (CP24Time2a) is not coded here, but its first address is readable.
  const Asdu a = Asdu::Parse(Hex("02 01 03 00 01 00 39 30 00 01 00 00 00"));
  EXPECT_EQ(a.type(), 2);
  EXPECT_EQ(a.FirstIoa(), 12345u);
  EXPECT_THROW(a.Element(0), CodecError);
  // Type 0x46 is coded, but with a count of 0 there is no address to return.
  EXPECT_EQ(Asdu::Parse(Hex("46 00 04 00 01 00")).FirstIoa(), std::nullopt);
  // With one element, index 1 is the first invalid one.
  EXPECT_THROW(Asdu::Parse(Hex("01 01 03 00 01 00 05 00 00 01")).Element(1), std::out_of_range);
}

// 5F EA is 59999 ms; BB is minute 59 with the invalid bit, and 97 is hour 23 with the summer bit.
// The last two cases hold fields out of range, which must carry into the neighbouring month or
// year.
TEST(Iec104Codec, Cp56TimeFieldsAndCarries) {
  struct Case {
    const char* hex;
    uint64_t ms;
    bool invalid, summer;
    bool encodes;  // the octets are what Encode makes (false: only a decode case)
  } cases[] = {
      {"00 00 00 00 C1 01 00", 946684800000, false, false, true},  // 2000-01-01, Saturday
      {"5F EA BB 97 9F 0C 63", 4102444799999, true, true, true},   // 2099-12-31 23:59:59.999
      {"2A 76 2D 0D B1 05 18", 1715953530250, false, false, true},
      {"00 00 00 00 9D 02 18", 1709164800000, false, false, true},   // 2024-02-29, Thursday
      {"00 00 00 00 00 03 18", 1709164800000, false, false, false},  // day 0 of March
      {"00 00 00 00 01 0D 17", 1704067200000, false, false, false},  // month 13 of 2023
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::vector<uint8_t> octets = Hex(c.hex);
    const Cp56Time t = Cp56Time::Decode(octets.data());
    EXPECT_EQ(t.ms, c.ms);
    EXPECT_EQ(t.invalid, c.invalid);
    EXPECT_EQ(t.summer, c.summer);
    // Carried dates are left out because Encode writes the normal form: day 0 of March would come
    // out as 29 February.
    if (c.encodes) {
      uint8_t out[7];
      Cp56Time{c.ms, c.invalid, c.summer}.Encode(out);
      EXPECT_EQ(HexText(std::vector<uint8_t>(out, out + 7)), HexText(octets));
    }
  }
}

// Turns a request into an answer in place: the setters for cause and sign must leave the test bit,
// both addresses and the object alone.
TEST(Iec104Codec, AnswersKeepTheRequestButCauseAndSign) {
  Asdu a = Asdu::Create(C_SC_NA_1, false, cot::kActivation, 9, 300, true, false);
  InformationObject o;
  o.ioa = 17;
  o.value = 1;
  a.AddObject(o);
  a.SetCot(cot::kUnknownObjectAddress);
  a.SetNegative(true);
  EXPECT_EQ(a.cot(), cot::kUnknownObjectAddress);
  EXPECT_TRUE(a.negative());
  EXPECT_TRUE(a.test());
  EXPECT_EQ(a.oa(), 9);
  EXPECT_EQ(a.ca(), 300);
  EXPECT_EQ(a.Element(0), o);
  a.SetNegative(false);
  a.SetCot(cot::kActivationCon);
  // The cause octet 87 is the kept test bit 0x80 with cause 7, the negative bit being cleared
  // again. 2C 01 is station 300 and 11 00 00 is object 17.
  EXPECT_EQ(HexText(std::vector<uint8_t>(a.bytes().begin(), a.bytes().end())),
            "2D 01 87 09 2C 01 11 00 00 01");
}

}  // namespace
}  // namespace iec104
