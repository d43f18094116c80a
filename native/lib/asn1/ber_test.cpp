#include "asn1/ber.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "asn1/test_hex.h"
#include "asn1/writer.h"

namespace asn1 {
namespace {

using Bytes = std::vector<uint8_t>;
using test::Hex;

Element Only(const Bytes& bytes) {
  Reader reader(bytes);
  Element element = reader.Read();
  reader.ExpectEnd();
  return element;
}

TEST(BerInteger, MinimalEncodingAndRoundTrip) {
  struct Case {
    int64_t value;
    const char* hex;
  };
  const Case cases[] = {
      {0, "020100"},
      {127, "02017f"},
      {128, "02020080"},
      {-128, "020180"},
      {-129, "0202ff7f"},
      {256, "02020100"},
      {65000, "020300fde8"},
      {std::numeric_limits<int64_t>::max(), "02087fffffffffffffff"},
      {std::numeric_limits<int64_t>::min(), "02088000000000000000"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.Integer(kIntegerTag, c.value);
    EXPECT_EQ(w.bytes(), Hex(c.hex)) << c.value;
    EXPECT_EQ(DecodeInteger(Only(w.bytes())), c.value);
  }
}

TEST(BerInteger, UnsignedAndRedundantOctets) {
  Writer w;
  w.Unsigned(Context(1), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(w.bytes(), Hex("8109 00ffffffffffffffff"));
  EXPECT_EQ(DecodeUnsigned(Only(w.bytes())), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(DecodeUnsigned(Only(Hex("0203 0000ff"))), 255u);
  // Redundant sign octets, as some devices send them, still decode.
  EXPECT_EQ(DecodeInteger(Only(Hex("0203 ffff80"))), -128);
  EXPECT_EQ(DecodeInteger(Only(Hex("0204 00000005"))), 5);

  EXPECT_THROW(DecodeUnsigned(Only(Hex("0201ff"))), DecodeError);
  EXPECT_THROW(DecodeInteger(Only(Hex("0209 010000000000000000"))), DecodeError);
  EXPECT_THROW(DecodeInteger(Only(Hex("0200"))), DecodeError);
  EXPECT_THROW(DecodeIntegerIn(Only(Hex("02020100")), 0, 255, "nesting"), DecodeError);
}

TEST(BerTag, HighNumbersAndLongLengthsRoundTrip) {
  struct Case {
    Tag tag;
    size_t length;
    const char* header;
  };
  const Case cases[] = {
      {Context(30), 0, "9e00"},
      {Context(31), 1, "9f1f01"},
      {Context(79, true), 127, "bf4f7f"},
      {Application(128), 128, "5f81008180"},
      {Private(0x7fffffff), 256, "df87ffffff7f820100"},
  };
  for (const auto& c : cases) {
    Writer w;
    const Bytes content(c.length, 0xab);
    w.Primitive(c.tag, content);
    const Bytes header = Hex(c.header);
    ASSERT_EQ(Bytes(w.bytes().begin(), w.bytes().begin() + static_cast<long>(header.size())),
              header)
        << TagText(c.tag);
    const Element e = Only(w.bytes());
    EXPECT_EQ(e.tag, c.tag);
    EXPECT_EQ(e.content.size(), c.length);
    EXPECT_EQ(e.header_size, header.size());
  }
}

TEST(BerWriter, BackPatchesNestedLengths) {
  Writer w;
  w.Constructed(Context(0, true), [&] {
    w.Constructed(kSequenceTag, [&] { w.OctetString(kOctetStringTag, Bytes(200, 1)); });
    w.Null(Context(2));
  });
  const Bytes& out = w.bytes();
  // a0 81 d0 | 30 81 cb | 04 81 c8 <200 octets> | 82 00
  ASSERT_EQ(out.size(), 3u + 3 + 3 + 200 + 2);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 9), Hex("a081d0 3081cb 0481c8"));

  Reader top(out);
  const Element outer = top.Read(Context(0, true));
  top.ExpectEnd();
  Reader inner = top.Enter(outer);
  Reader seq = inner.Enter(inner.Read(kSequenceTag));
  EXPECT_EQ(DecodeOctetString(seq.Read(kOctetStringTag)).size(), 200u);
  seq.ExpectEnd();
  DecodeNull(inner.Read(Context(2)));
  inner.ExpectEnd();
}

TEST(BerPrimitives, BitStringOidBooleanString) {
  BitString bits = BitString::OfSize(13);
  bits.Set(0, true);
  bits.Set(12, true);
  Writer w;
  w.BitString(kBitStringTag, bits);
  EXPECT_EQ(w.bytes(), Hex("0303 03 8008"));
  EXPECT_EQ(DecodeBitString(Only(w.bytes())), bits);
  // Unused bits that a sender left set are cleared.
  EXPECT_EQ(DecodeBitString(Only(Hex("0303 03 800f"))), bits);
  EXPECT_EQ(DecodeBitString(Only(Hex("030100"))).size, 0u);
  EXPECT_THROW(DecodeBitString(Only(Hex("030101"))), DecodeError);
  EXPECT_THROW(DecodeBitString(Only(Hex("03020800"))), DecodeError);
  EXPECT_THROW(bits.Set(13, true), std::out_of_range);

  const Oid mms = {1, 0, 9506, 2, 1};
  Writer o;
  o.Oid(kOidTag, mms);
  EXPECT_EQ(o.bytes(), Hex("0605 28ca220201"));
  EXPECT_EQ(DecodeOid(Only(o.bytes())), mms);
  EXPECT_EQ(OidText(mms), "1.0.9506.2.1");
  EXPECT_EQ(DecodeOid(Only(Hex("0603 883701"))), (Oid{2, 999, 1}));
  EXPECT_THROW(DecodeOid(Only(Hex("0602 2881"))), DecodeError);    // ends inside an arc
  EXPECT_THROW(DecodeOid(Only(Hex("0603 288001"))), DecodeError);  // leading zero digit
  EXPECT_THROW(o.Oid(kOidTag, {1, 40}), std::invalid_argument);

  EXPECT_TRUE(DecodeBoolean(Only(Hex("010101"))));
  EXPECT_FALSE(DecodeBoolean(Only(Hex("010100"))));
  EXPECT_THROW(DecodeBoolean(Only(Hex("01020000"))), DecodeError);
  EXPECT_EQ(DecodeString(Only(Hex("1a03 4c4430"))), "LD0");
  EXPECT_THROW(DecodeString(Only(Hex("3a00"))), DecodeError);  // constructed string
}

TEST(BerReader, MalformedInputFailsWithOffset) {
  struct Case {
    const char* name;
    const char* hex;
    size_t offset;
  };
  const Case cases[] = {
      {"missing length", "30", 1},
      {"truncated content", "3005 0201", 1},
      {"indefinite length", "3080 0000", 1},
      {"huge length", "3084 ffffffff 00", 1},
      {"length field too long", "3085 0000000001 00", 1},
      {"length field past end", "3082 01", 2},
      {"tag number past end", "1f", 1},
      {"tag leading zero digit", "1f80 01 00", 1},
      {"small number in long form", "1f1e 00", 0},
      {"tag number too large", "1f8880808000 00", 0},
      {"second element truncated", "0500 0203 01", 3},
  };
  for (const auto& c : cases) {
    const Bytes bytes = Hex(c.hex);
    try {
      WalkTree(bytes);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.offset(), c.offset) << c.name << ": " << e.what();
    }
  }
}

TEST(BerReader, ExpectationsAndDepthLimit) {
  const Bytes bytes = Hex("a003 0201 05");
  Reader reader(bytes);
  EXPECT_FALSE(reader.ReadIf(Context(1, true)).has_value());
  try {
    reader.Read(Context(1, true));
    ADD_FAILURE();
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.message(), "expected [context 1 constructed], found [context 0 constructed]");
    EXPECT_EQ(std::string(e.what()),
              "expected [context 1 constructed], found [context 0 constructed] at offset 0");
  }
  Element outer = reader.Read();
  Reader inner = reader.Enter(outer);
  EXPECT_EQ(inner.offset(), 2u);
  EXPECT_THROW(inner.Enter(inner.Read()), DecodeError);  // primitive
  EXPECT_THROW(reader.Read(), DecodeError);              // at the end

  // 100 nested sequences: fine with a limit of 100, refused with 99, never a crash.
  Writer w;
  std::function<void(int)> nest = [&](int level) {
    if (level == 0) return;
    w.Constructed(kSequenceTag, [&] { nest(level - 1); });
  };
  nest(100);
  EXPECT_EQ(WalkTree(w.bytes(), Limits{100}), 100u);
  EXPECT_THROW(WalkTree(w.bytes(), Limits{99}), DecodeError);
}

}  // namespace
}  // namespace asn1
