#include "mms/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "mms/type_description.h"

namespace mms {
namespace {

Value Bits(const std::string& pattern) {
  Value v = Value::BitString(static_cast<uint32_t>(pattern.size()));
  for (size_t i = 0; i < pattern.size(); ++i) v.SetBit(static_cast<uint32_t>(i), pattern[i] == '1');
  return v;
}

TEST(ValueText, OneFixedFormPerType) {
  struct Case {
    Value value;
    const char* text;
  };
  const Case cases[] = {
      {Value::Boolean(true), "true"},
      {Value::Boolean(false), "false"},
      {Value::Integer(-5), "-5"},
      {Value::Unsigned(4294967295u), "4294967295"},
      {Value::Unsigned(std::numeric_limits<uint64_t>::max(), 64), "18446744073709551615"},
      {Value::Bcd(1234), "1234"},
      {Value::Float(1.5f), "1.5"},
      {Value::Float(0.1f), "0.1"},
      {Value::Float(100.0f), "100"},
      {Value::Float(-2.5e-7f), "-2.5e-07"},
      {Value::Double(0.1), "0.1"},
      {Value::Double(230.123456789), "230.123456789"},
      {Value::Float(std::numeric_limits<float>::quiet_NaN()), "nan"},
      {Value::Double(-std::numeric_limits<double>::infinity()), "-inf"},
      {Bits("0100000000000"), "0100000000000"},
      {Value::BitString(0), ""},
      {Value::OctetString({0x0a, 0xff}), "0aff"},
      {Value::VisibleString("LD0/LLN0"), "LD0/LLN0"},
      {Value::MmsString("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9"},
      {Value::UtcTime(1709294400250, 0xaa), "2024-03-01T12:00:00.250Z"},
      {Value::GeneralizedTime(-1), "1969-12-31T23:59:59.999Z"},
      {Value::BinaryTime(true, 43200250, 14670), "2024-03-01T12:00:00.250Z"},
      {Value::BinaryTime(false, 43200250), "12:00:00.250"},
      {Value::Oid({1, 0, 9506, 2, 1}), "1.0.9506.2.1"},
      {Value::AccessError(DataAccessError::kObjectNonExistent), "access-error(10)"},
      {Value(), "{}"},
      {Value::Array({}), "[]"},
      {Value::Structure({Value::Structure({Value::Float(49.5f)}), Bits("00"),
                         Value::Array({Value::Integer(1), Value::Integer(2)})}),
       "{{49.5},00,[1,2]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToString(c.value), c.text) << TypeName(c.value.type());
}

TEST(ValueText, PrintCutsToBufferSizeMinusOne) {
  const Value long_text = Value::VisibleString(std::string(5000, 'x'));
  std::vector<char> buffer(4096, '#');
  EXPECT_EQ(Print(long_text, buffer.data(), buffer.size()), 4095u);
  EXPECT_EQ(std::string(buffer.data()), std::string(4095, 'x'));

  const Value structure = Value::Structure({Value::Integer(12345), Value::Boolean(true)});
  char small[8];
  EXPECT_EQ(Print(structure, small, sizeof small), 7u);
  EXPECT_STREQ(small, "{12345,");
  char one[1] = {'#'};
  EXPECT_EQ(Print(structure, one, 1), 0u);
  EXPECT_EQ(one[0], '\0');
  char untouched = '#';
  EXPECT_EQ(Print(structure, &untouched, 0), 0u);
  EXPECT_EQ(untouched, '#');

  // A huge array is not rendered in full just to be cut.
  std::vector<Value> many(50000, Value::OctetString(std::vector<uint8_t>(16, 0xab)));
  char buf[64];
  EXPECT_EQ(Print(Value::Array(std::move(many)), buf, sizeof buf), 63u);
}

TEST(ValueBits, ReadingsAndWritesInBothBitOrders) {
  // A 13-bit quality with only the first bit set.
  const Value quality = Bits("1000000000000");
  EXPECT_EQ(quality.BitSize(), 13u);
  EXPECT_EQ(quality.BitsLe(), 1u);
  EXPECT_EQ(quality.BitsBe(), 4096u);

  // A double-point position written as 2 (coded enumeration: last bit upwards).
  Value position = Value::BitString(2);
  position.SetBitsBe(2);
  EXPECT_EQ(ToString(position), "10");
  EXPECT_EQ(position.BitsBe(), 2u);
  EXPECT_EQ(position.BitsLe(), 1u);

  Value q = Value::BitString(13);
  q.SetBitsLe(0x0c01);  // bits 0, 10, 11
  EXPECT_EQ(ToString(q), "1000000000110");
  q.SetBitsLe(0xffffffff);  // bits beyond the string are dropped
  EXPECT_EQ(q.BitsLe(), 0x1fffu);

  // Past 32 bits the weights repeat and the sums wrap.
  Value wide = Value::BitString(40);
  wide.SetBit(0, true);
  wide.SetBit(32, true);
  EXPECT_EQ(wide.BitsLe(), 2u);
  EXPECT_EQ(wide.BitsBe(), (1u << 7) + (1u << 7));
  wide.SetBitsBe(1);
  EXPECT_TRUE(wide.Bit(39));
  EXPECT_FALSE(wide.Bit(0));
  EXPECT_FALSE(wide.Bit(40));
  EXPECT_THROW(wide.SetBit(40, true), ValueError);
}

TEST(ValueNumbers, WidthTruncationAndConversions) {
  EXPECT_EQ(Value::Integer(300, 8).ToInt64(), 44);
  EXPECT_EQ(Value::Integer(128, 8).ToInt64(), -128);
  EXPECT_EQ(Value::Integer(std::numeric_limits<int64_t>::min(), 64).ToInt64(),
            std::numeric_limits<int64_t>::min());

  EXPECT_EQ(Value::Integer(5'000'000'000).ToInt64(), 5'000'000'000);  // 64 bits by default
  Value u32 = Value::Unsigned(0, 32);
  u32.SetInt64(-1);
  EXPECT_EQ(u32.ToUint32(), 4294967295u);
  EXPECT_EQ(u32.ToInt64(), 4294967295);
  Value u8 = Value::Unsigned(0, 8);
  u8.SetUint64(256 + 7);
  EXPECT_EQ(u8.ToUint64(), 7u);

  Value i16 = Value::Integer(0, 16);
  i16.SetInt64(40000);
  EXPECT_EQ(i16.ToInt64(), 40000 - 65536);  // reads back as another number
  EXPECT_EQ(Value::Integer(-1).ToUint32(), 4294967295u);
  EXPECT_EQ(Value::Unsigned(std::numeric_limits<uint64_t>::max(), 64).ToInt64(), -1);
  EXPECT_EQ(Value::Integer(0x1'0000'0005).ToInt32(), 5);
  EXPECT_THROW(Value::Integer(1, 0), ValueError);
  EXPECT_THROW(Value::Integer(1, 65), ValueError);

  Value f = Value::Float(0);
  f.SetDouble(0.1);
  EXPECT_EQ(f.ToDouble(), static_cast<double>(0.1f));
  EXPECT_EQ(f.FloatBits(), 32);
  Value d = Value::Double(0);
  d.SetFloat(0.1f);
  EXPECT_EQ(d.ToDouble(), static_cast<double>(0.1f));
  EXPECT_TRUE(std::isnan(Value::Float(std::nanf("")).ToDouble()));
}

TEST(ValueTimes, UtcAndBinaryTimeRules) {
  const Value t = Value::UtcTime(1700000000123, 0xaa);
  EXPECT_EQ(t.UtcRaw(), (std::array<uint8_t, 8>{0x65, 0x53, 0xf1, 0x00, 0x1f, 0x7c, 0xed, 0xaa}));
  EXPECT_EQ(t.UtcMs(), 1700000000123u);
  EXPECT_EQ(t.UtcQuality(), 0xaa);
  // Every millisecond survives the trip through the 24-bit fraction.
  for (uint64_t ms = 0; ms < 1000; ++ms) ASSERT_EQ(Value::UtcTime(ms).UtcMs(), ms);
  // The whole part of fraction / 16777: a full fraction reads as 1000 ms.
  EXPECT_EQ(Value::UtcTimeRaw({0, 0, 0, 1, 0xff, 0xff, 0xff, 0}).UtcMs(), 2000u);

  Value stamped = Value::UtcTime(0, 0x0a);
  stamped.SetUtcMs(5000);
  EXPECT_EQ(stamped.UtcQuality(), 0x0a);
  stamped.SetUtcQuality(0xaa);
  EXPECT_EQ(stamped.UtcMs(), 5000u);

  const Value dated = Value::BinaryTime(true, 1000, 1);
  EXPECT_EQ(dated.BinaryTimeMs(), (5113 + 1) * 86400000ull + 1000);
  Value day_only = Value::BinaryTime(false, 0);
  day_only.SetBinaryTimeMs(1709294400250);
  EXPECT_EQ(day_only.BinaryTimeMs(), 43200250u);
  Value round = Value::BinaryTime(true);
  round.SetBinaryTimeMs(1709294400250);
  EXPECT_EQ(round.BinaryTimeDays(), 14670);
  EXPECT_EQ(round.BinaryTimeMs(), 1709294400250u);
  EXPECT_THROW(round.SetBinaryTimeMs(1000), ValueError);  // before 1984
}

TEST(ValueModel, DeepCopyEqualityAndTypeErrors) {
  Value original = Value::Structure({Value::Integer(1), Value::Array({Value::Boolean(false)})});
  Value copy = original;
  copy.element(1).element(0).SetBool(true);
  EXPECT_FALSE(original.element(1).element(0).ToBool());
  EXPECT_NE(original, copy);
  EXPECT_TRUE(SameType(original, copy));

  EXPECT_EQ(Value::Integer(5, 8), Value::Integer(5, 32));  // widths are not compared
  EXPECT_NE(Value::Integer(5), Value::Unsigned(5));
  EXPECT_NE(Value::Float(1), Value::Double(1));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(Value::Float(nan), Value::Float(nan));
  EXPECT_NE(Value::Double(0.0), Value::Double(-0.0));
  EXPECT_NE(Value::UtcTime(0, 1), Value::UtcTime(0, 2));
  EXPECT_NE(Value::BinaryTime(true), Value::BinaryTime(false));
  EXPECT_FALSE(SameType(Bits("00"), Bits("000")));
  EXPECT_FALSE(SameType(Value::Structure({Value::Float(0)}), Value::Structure({Value::Double(0)})));

  try {
    Value::Boolean(true).ToInt64();
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "MMS value is boolean, not integer");
  }
  EXPECT_THROW(Value::Integer(1).elements(), ValueError);
  EXPECT_THROW(original.element(2), ValueError);
  EXPECT_THROW(Value::VisibleString("x").octets(), ValueError);
  EXPECT_EQ(Value::MmsString("x").text(), "x");
  EXPECT_EQ(DataAccessErrorName(DataAccessError::kObjectValueInvalid), "object-value-invalid");
  EXPECT_EQ(DataAccessErrorName(static_cast<DataAccessError>(99)), "unknown");
}

TEST(TypeSpecModel, DefaultValuesAndConformance) {
  const TypeSpec mv = TypeSpec::Structure(
      {TypeSpec::Structure({TypeSpec::Basic(Type::kFloat, 32, "f")}, "mag"),
       TypeSpec::Basic(Type::kBitString, 13, "q"), TypeSpec::Basic(Type::kUtcTime, 0, "t")});
  const Value initial = DefaultValue(mv);
  EXPECT_EQ(ToString(initial), "{{0},0000000000000,1970-01-01T00:00:00.000Z}");
  EXPECT_TRUE(Conforms(initial, mv));
  ASSERT_NE(mv.Component("q"), nullptr);
  EXPECT_EQ(mv.Component("q")->size, 13);
  EXPECT_EQ(mv.Component("x"), nullptr);

  struct Case {
    TypeSpec spec;
    Value value;
    bool conforms;
  };
  const Case cases[] = {
      {TypeSpec::Basic(Type::kInteger, 8), Value::Integer(127), true},
      {TypeSpec::Basic(Type::kInteger, 8), Value::Integer(128), false},
      {TypeSpec::Basic(Type::kInteger, 8), Value::Integer(-128), true},
      {TypeSpec::Basic(Type::kUnsigned, 16), Value::Unsigned(65535), true},
      {TypeSpec::Basic(Type::kUnsigned, 16), Value::Unsigned(65536), false},
      {TypeSpec::Basic(Type::kInteger, 32), Value::Unsigned(1), false},
      {TypeSpec::Basic(Type::kFloat, 32), Value::Double(1), false},
      {TypeSpec::Basic(Type::kBitString, 2), Bits("10"), true},
      {TypeSpec::Basic(Type::kBitString, 2), Bits("100"), false},
      {TypeSpec::Basic(Type::kBitString, -8), Bits("100"), true},
      {TypeSpec::Basic(Type::kVisibleString, -4), Value::VisibleString("abcd"), true},
      {TypeSpec::Basic(Type::kVisibleString, 255), Value::VisibleString("abcde"), true},
      {TypeSpec::Basic(Type::kVisibleString, -4), Value::VisibleString("abcde"), false},
      {TypeSpec::Basic(Type::kOctetString, 0), Value::OctetString(std::vector<uint8_t>(99)), true},
      {TypeSpec::Basic(Type::kBcd, 2), Value::Bcd(99), true},
      {TypeSpec::Basic(Type::kBcd, 2), Value::Bcd(100), false},
      {TypeSpec::Basic(Type::kBinaryTime, 6), Value::BinaryTime(false), false},
      {TypeSpec::Array(2, TypeSpec::Basic(Type::kBoolean)),
       Value::Array({Value::Boolean(true), Value::Boolean(false)}), true},
      {TypeSpec::Array(3, TypeSpec::Basic(Type::kBoolean)),
       Value::Array({Value::Boolean(true), Value::Boolean(false)}), false},
      {mv, Value::Structure({Value::Structure({Value::Float(1)}), Bits("00"), Value::UtcTime(0)}),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Conforms(c.value, c.spec), c.conforms) << ToString(c.value);
  }

  const TypeSpec fixed = TypeSpec::Basic(Type::kOctetString, 3);
  EXPECT_EQ(DefaultValue(fixed).octets().size(), 3u);
  EXPECT_EQ(DefaultValue(TypeSpec::Array(3, TypeSpec::Basic(Type::kInteger, 8))).ElementCount(),
            3u);
  EXPECT_THROW(DefaultValue(TypeSpec::Basic(Type::kDataAccessError)), ValueError);
  EXPECT_THROW(DefaultValue(TypeSpec::Basic(Type::kArray)), ValueError);
}

}  // namespace
}  // namespace mms
