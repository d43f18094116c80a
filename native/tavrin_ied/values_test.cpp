#include "tavrin_ied/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tavrin_ied {
namespace {

using iec61850::BasicType;
using nlohmann::json;

// The outcome of applying `input` to a default value of `type`: the value read back as JSON
// text, or the error text.
std::string Apply(BasicType type, const json& input) {
  try {
    const mms::Value current = iec61850::DefaultValueOf(type);
    const mms::Value applied = ApplyJson(type, current, input);
    EXPECT_TRUE(mms::SameType(current, applied));
    return ToJson(type, applied).dump();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(ValuesTest, ConversionTable) {
  const std::string kNotBoolean =
      "error: [json.exception.type_error.302] type must be boolean, but is ";
  const std::string kNotNumber =
      "error: [json.exception.type_error.302] type must be number, but is ";
  const std::string kNotString =
      "error: [json.exception.type_error.302] type must be string, but is ";
  struct Case {
    BasicType type;
    json input;
    std::string outcome;
  };
  const Case cases[] = {
      {BasicType::kBoolean, true, "true"},
      {BasicType::kBoolean, 1, kNotBoolean + "number"},
      {BasicType::kBoolean, "true", kNotBoolean + "string"},
      // Integers, with the range of their basic type.
      {BasicType::kInt8, 127, "127"},
      {BasicType::kInt8, -128, "-128"},
      {BasicType::kInt8, 128, "error: Value 128 is out of range"},
      {BasicType::kInt8, 300.9, "error: Value 300 is out of range"},
      {BasicType::kInt8, -1.9, "-1"},
      {BasicType::kInt16, -32769, "error: Value -32769 is out of range"},
      {BasicType::kInt32, 2147483647, "2147483647"},
      {BasicType::kInt32, 2147483648u, "error: Value 2147483648 is out of range"},
      {BasicType::kInt64, -9007199254740993, "-9007199254740993"},
      {BasicType::kInt64, 1e30, "9223372036854775807"},
      {BasicType::kInt64, true, kNotNumber + "boolean"},
      {BasicType::kInt32, "5", kNotNumber + "string"},
      // An enumeration is range-checked as 32-bit but held in 8 bits.
      {BasicType::kEnum, 5, "5"},
      {BasicType::kEnum, 200, "error: The device model could not store this integer"},
      // Unsigned.
      {BasicType::kInt8U, 255, "255"},
      {BasicType::kInt8U, 256, "error: Value is out of range"},
      {BasicType::kInt16U, 65535, "65535"},
      {BasicType::kInt16U, 65536, "error: Value is out of range"},
      {BasicType::kInt16U, -1, "error: Value is out of range"},
      {BasicType::kInt32U, -1, "4294967295"},
      {BasicType::kInt32U, true, "1"},
      {BasicType::kInt32U, 4294967296.5, "0"},
      {BasicType::kInt24U, 16777216, "error: The device model could not store this integer"},
      // Floats.
      {BasicType::kFloat32, true, "1.0"},
      {BasicType::kFloat32, 0.1, "0.10000000149011612"},
      {BasicType::kFloat64, 0.1, "0.1"},
      {BasicType::kFloat64, 18446744073709551615u, "1.8446744073709552e+19"},
      {BasicType::kFloat64, true, kNotNumber + "boolean"},
      {BasicType::kFloat32, nullptr, kNotNumber + "null"},
      // Bit strings: positions from the last bit upwards, other strings from the first bit.
      {BasicType::kCodedEnum, 2, "2"},
      {BasicType::kCodedEnum, 7, "3"},
      {BasicType::kCodedEnum, true, "1"},
      {BasicType::kQuality, 0x0402, "1026"},
      {BasicType::kQuality, "x", kNotNumber + "string"},
      // Texts and times.
      {BasicType::kVisString64, "feeder 1", "\"feeder 1\""},
      {BasicType::kVisString64, 5, kNotString + "number"},
      {BasicType::kTimestamp, 1700000000123u, "1700000000123"},
      {BasicType::kTimestamp, 1700000000123.9, "1700000000123"},
      {BasicType::kTimestamp, false, kNotNumber + "boolean"},
      // What has no scalar form.
      {BasicType::kOctet64, 1, "error: Unsupported scalar type"},
      {BasicType::kUnicode255, "x", "error: Unsupported scalar type"},
      {BasicType::kEntryTime, 1, "error: Unsupported scalar type"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Apply(c.type, c.input), c.outcome)
        << iec61850::BasicTypeName(c.type) << " <- " << c.input.dump();
  }
}

TEST(ValuesTest, StoredFormsAndReadBack) {
  // A position written as 2 is the bit string 1 0.
  mms::Value position =
      ApplyJson(BasicType::kCodedEnum, iec61850::DefaultValueOf(BasicType::kCodedEnum), 2);
  EXPECT_EQ(mms::ToString(position), "10");
  // A quality's bit i is the number's bit i.
  mms::Value quality =
      ApplyJson(BasicType::kQuality, iec61850::DefaultValueOf(BasicType::kQuality), 0x0401);
  EXPECT_EQ(mms::ToString(quality), "1000000000100");
  // Times carry the worker's time quality.
  mms::Value t = ApplyJson(BasicType::kTimestamp, iec61850::DefaultValueOf(BasicType::kTimestamp),
                           1700000000123u);
  EXPECT_EQ(t.UtcQuality(), kTimeQuality);
  EXPECT_EQ(t.UtcMs(), 1700000000123u);
  // FLOAT32 is stored in single precision.
  mms::Value f = ApplyJson(BasicType::kFloat32, iec61850::DefaultValueOf(BasicType::kFloat32), 0.1);
  EXPECT_EQ(f.FloatBits(), 32);
  EXPECT_EQ(f.ToFloat(), 0.1f);
}

TEST(ValuesTest, ReadsOfOtherTypes) {
  EXPECT_TRUE(ToJson(BasicType::kOctet64, mms::Value::OctetString({1, 2})).is_null());
  EXPECT_TRUE(ToJson(BasicType::kStruct, mms::Value::Structure({})).is_null());
  const json nan = ToJson(BasicType::kFloat32, mms::Value::Float(std::nanf("")));
  const json wrapped{{"v", nan}};
  EXPECT_EQ(wrapped.dump(-1, ' ', false, json::error_handler_t::replace), R"({"v":null})");
  EXPECT_EQ(ToJson(BasicType::kInt32U, mms::Value::Unsigned(4294967295u, 32)), 4294967295u);
  EXPECT_EQ(ToJson(BasicType::kInt64, mms::Value::Integer(-5)), -5);
}

TEST(ValuesTest, TruncatedNumbers) {
  EXPECT_EQ(TruncatedInt64(json(-2.9)), -2);
  EXPECT_EQ(TruncatedInt64(json(std::nan(""))), 0);
  EXPECT_EQ(TruncatedInt64(json(-1e300)), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(TruncatedUint64(json(18446744073709551615u)), 18446744073709551615u);
  EXPECT_EQ(TruncatedUint64(json(-1)), 18446744073709551615u);
  EXPECT_THROW(TruncatedUint64(json("3")), json::type_error);
  EXPECT_THROW(TruncatedInt64(json(true)), json::type_error);
}

}  // namespace
}  // namespace tavrin_ied
