#include "mms/data_coding.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "asn1/test_hex.h"

namespace mms {
namespace {

using asn1::test::Hex;

TEST(DataCoding, KnownEncodingsOfEveryTypeRoundTrip) {
  struct Case {
    Value value;
    const char* hex;
  };
  Value two_bits = Value::BitString(2);
  two_bits.SetBit(0, true);
  const Case cases[] = {
      {Value::Boolean(true), "8301ff"},
      {Value::Boolean(false), "830100"},
      {two_bits, "8402 0680"},
      {Value::BitString(13), "8403 030000"},
      {Value::Integer(-1), "8501ff"},
      {Value::Integer(-129, 64), "8502ff7f"},
      {Value::Unsigned(255), "8602 00ff"},
      {Value::Unsigned(std::numeric_limits<uint64_t>::max(), 64), "8609 00ffffffffffffffff"},
      {Value::Float(1.5f), "8705 08 3fc00000"},
      {Value::Double(1.5), "8709 0b 3ff8000000000000"},
      {Value::OctetString({0x0a, 0xff}), "8902 0aff"},
      {Value::OctetString({}), "8900"},
      {Value::VisibleString("abc"), "8a03 616263"},
      {Value::GeneralizedTime(1709294400250), "8b13 32303234303330313132303030302e3235305a"},
      {Value::BinaryTime(false, 43200250), "8c04 02932efa"},
      {Value::BinaryTime(true, 43200250, 14670), "8c06 02932efa 394e"},
      {Value::Bcd(1234), "8d02 04d2"},
      {Value::Oid({1, 0, 9506, 2, 1}), "8f05 28ca220201"},
      {Value::MmsString("\xc3\xa9"), "9002 c3a9"},
      {Value::UtcTime(1700000000123, 0xaa), "9108 6553f1001f7ced aa"},
      {Value::Structure({Value::Boolean(true), Value::Integer(5)}), "a206 8301ff 850105"},
      {Value::Array({}), "a100"},
      {Value::Array({Value::Structure({Value::Float(49.5f)})}), "a109 a207 8705 08 42460000"},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes = EncodeDataBytes(c.value);
    EXPECT_EQ(bytes, Hex(c.hex)) << ToString(c.value);
    const Value back = DecodeDataBytes(bytes);
    EXPECT_EQ(back, c.value) << ToString(c.value);
    EXPECT_TRUE(SameType(back, c.value)) << ToString(c.value);
  }
  // Decoded integers take the smallest usual width that holds them.
  EXPECT_EQ(DecodeDataBytes(Hex("8501ff")).IntegerBits(), 8);
  EXPECT_EQ(DecodeDataBytes(Hex("8603 00ffff")).IntegerBits(), 16);
  EXPECT_EQ(DecodeDataBytes(Hex("8505 0100000000")).IntegerBits(), 64);
  // A generalized time with a zone offset and a longer fraction.
  EXPECT_EQ(DecodeDataBytes(Hex("8b18 32303234303330313133303030302e323530392b30313030"))
                .GeneralizedTimeMs(),
            1709294400250);
}

TEST(DataCoding, AccessResults) {
  asn1::Writer w;
  EncodeAccessResult(w, Value::AccessError(DataAccessError::kObjectNonExistent));
  EncodeAccessResult(w, Value::Boolean(true));
  EXPECT_EQ(w.bytes(), Hex("80010a 8301ff"));

  asn1::Reader reader(w.bytes());
  const asn1::Element failure = reader.Read();
  EXPECT_EQ(DecodeAccessResult(reader, failure).access_error(),
            DataAccessError::kObjectNonExistent);
  const asn1::Element success = reader.Read();
  EXPECT_TRUE(DecodeAccessResult(reader, success).ToBool());

  asn1::Writer data;
  EXPECT_THROW(EncodeData(data, Value::AccessError(DataAccessError::kHardwareFault)), ValueError);
  EXPECT_THROW(DecodeDataBytes(Hex("80010a")), asn1::DecodeError);  // not Data
}

TEST(DataCoding, TypeDescriptionKnownAnswerAndRoundTrip) {
  const TypeSpec mv = TypeSpec::Structure(
      {TypeSpec::Structure({TypeSpec::Basic(Type::kFloat, 32, "f")}, "mag"),
       TypeSpec::Basic(Type::kBitString, 13, "q"), TypeSpec::Basic(Type::kUtcTime, 0, "t")});
  asn1::Writer w;
  EncodeTypeDescription(w, mv);
  EXPECT_EQ(w.bytes(), Hex("a231 a12f"
                           "  301a 80036d6167 a113 a211 a10f 300d 800166 a108 a706020120020108"
                           "  3008 800171 a103 84010d"
                           "  3007 800174 a102 9100"));

  const TypeSpec every = TypeSpec::Structure({
      TypeSpec::Array(10000, TypeSpec::Basic(Type::kInteger, 8), "a"),
      TypeSpec::Basic(Type::kBoolean, 0, "b"), TypeSpec::Basic(Type::kBitString, -32, "c"),
      TypeSpec::Basic(Type::kUnsigned, 32, "d"), TypeSpec::Basic(Type::kFloat, 64, "e"),
      TypeSpec::Basic(Type::kOctetString, 64, "f"),
      TypeSpec::Basic(Type::kVisibleString, -255, "g"),
      TypeSpec::Basic(Type::kGeneralizedTime, 0, "h"), TypeSpec::Basic(Type::kBinaryTime, 6, "i"),
      TypeSpec::Basic(Type::kBinaryTime, 4, "j"), TypeSpec::Basic(Type::kBcd, 4, "k"),
      TypeSpec::Basic(Type::kOid, 0, "l"), TypeSpec::Basic(Type::kMmsString, -64, "m"),
      TypeSpec::Basic(Type::kUtcTime, 0, ""),  // unnamed components are allowed
  });
  asn1::Writer all;
  EncodeTypeDescription(all, every);
  asn1::Reader reader(all.bytes(), ReaderLimits());
  const asn1::Element top = reader.Read();
  EXPECT_EQ(DecodeTypeDescription(reader, top), every);

  asn1::Writer bad;
  EXPECT_THROW(EncodeTypeDescription(bad, TypeSpec::Basic(Type::kArray)), ValueError);
}

// Encodes `depth` structures nested inside each other around one boolean.
std::vector<uint8_t> NestedData(int depth) {
  asn1::Writer w;
  std::function<void(int)> nest = [&](int level) {
    if (level == 0) {
      w.Boolean(asn1::Context(3), true);
      return;
    }
    w.Constructed(asn1::Context(2, true), [&] { nest(level - 1); });
  };
  nest(depth);
  return w.Take();
}

TEST(DataCoding, MalformedDataIsRefused) {
  struct Case {
    const char* name;
    const char* hex;
  };
  const Case cases[] = {
      {"float of 4 octets", "8704 08000000"},
      {"float with a wrong exponent width", "8705 0b00000000"},
      {"double with a wrong exponent width", "8709 08 0000000000000000"},
      {"UTC time of 7 octets", "9107 00000000000000"},
      {"binary time of 5 octets", "8c05 0000000000"},
      {"boolean array", "8e02 0080"},
      {"constructed boolean", "a303 0101ff"},
      {"constructed octet string", "a900"},
      {"generalized time text", "8b03 414243"},
      {"generalized time month 13", "8b0e 3230323431333031313230303030"},
      {"universal tag", "0101ff"},
      {"reserved tag 8", "8800"},
      {"empty integer", "8500"},
      {"negative unsigned", "8601ff"},
      {"unsigned too big", "860a 01000000000000000000"},
      {"truncated structure", "a206 8301ff 8501"},
      {"trailing data", "8301ff 00"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(DecodeDataBytes(Hex(c.hex)), asn1::DecodeError) << c.name;
  }

  EXPECT_NO_THROW(DecodeDataBytes(NestedData(kMaxNesting)));
  EXPECT_THROW(DecodeDataBytes(NestedData(kMaxNesting + 1)), asn1::DecodeError);
  EXPECT_THROW(DecodeDataBytes(NestedData(2000)), asn1::DecodeError);
  EXPECT_THROW(DecodeDataBytes(NestedData(3), 2), asn1::DecodeError);

  // Every cut of a valid encoding fails cleanly.
  const std::vector<uint8_t> whole = EncodeDataBytes(Value::Structure(
      {Value::VisibleString("x"), Value::UtcTime(5), Value::Array({Value::Double(2)})}));
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    EXPECT_THROW(DecodeDataBytes({whole.data(), cut}), asn1::DecodeError) << cut;
  }
}

TEST(DataCoding, MalformedTypeDescriptionsAreRefused) {
  const char* cases[] = {
      "a705 020120 0201",            // float description cut short
      "a706 020120 02010b",          // 32-bit format with an 11-bit exponent
      "a108 8101 02 a203 a0 01 00",  // array of a named type
      "a105 810102 a200",            // array element type empty
      "a203 a1 01 30",               // component truncated
      "a204 a102 3000",              // component without a type
      "8502 0100",                   // integer width above 255
      "8401",                        // truncated
      "9f2000",                      // unknown type tag
  };
  for (const char* hex : cases) {
    const std::vector<uint8_t> bytes = Hex(hex);
    EXPECT_THROW(
        {
          asn1::Reader reader(bytes, ReaderLimits());
          const asn1::Element element = reader.Read();
          DecodeTypeDescription(reader, element);
        },
        asn1::DecodeError)
        << hex;
  }
}

}  // namespace
}  // namespace mms
