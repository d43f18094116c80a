// Test helper: one variable of every MMS type, with a second value of the same type for writes,
// shared by the client's tests against the scripted server and against the real one.
#pragma once

#include <string>
#include <vector>

#include "mms/type_description.h"
#include "mms/value.h"

namespace mms::client::test {

struct TypedSample {
  std::string item;  // variable name within its domain
  TypeSpec type;
  Value value;  // what the server holds
  Value other;  // what a test writes
};

inline std::vector<TypedSample> EveryTypeSamples() {
  auto quality = [](uint32_t bits) {
    Value q = Value::BitString(13);
    q.SetBitsLe(bits);
    return q;
  };
  const TypeSpec measured = TypeSpec::Structure(
      {TypeSpec::Structure({TypeSpec::Basic(Type::kFloat, 32, "f")}, "mag"),
       TypeSpec::Basic(Type::kBitString, 13, "q"), TypeSpec::Basic(Type::kUtcTime, 0, "t")});
  auto mv = [&](float f, uint32_t q, uint64_t t) {
    return Value::Structure(
        {Value::Structure({Value::Float(f)}), quality(q), Value::UtcTime(t, 0x0a)});
  };
  return {
      {"boolean", TypeSpec::Basic(Type::kBoolean), Value::Boolean(true), Value::Boolean(false)},
      {"bitstring", TypeSpec::Basic(Type::kBitString, 13), quality(0x0001), quality(0x1800)},
      {"int8", TypeSpec::Basic(Type::kInteger, 8), Value::Integer(-128, 8), Value::Integer(127, 8)},
      {"int32", TypeSpec::Basic(Type::kInteger, 32), Value::Integer(-42, 32),
       Value::Integer(2147483647, 32)},
      {"int64", TypeSpec::Basic(Type::kInteger, 64), Value::Integer(INT64_MIN),
       Value::Integer(INT64_MAX)},
      {"uint8", TypeSpec::Basic(Type::kUnsigned, 8), Value::Unsigned(255, 8),
       Value::Unsigned(0, 8)},
      {"uint32", TypeSpec::Basic(Type::kUnsigned, 32), Value::Unsigned(4000000000u, 32),
       Value::Unsigned(1, 32)},
      {"float32", TypeSpec::Basic(Type::kFloat, 32), Value::Float(49.5f), Value::Float(-0.1f)},
      {"float64", TypeSpec::Basic(Type::kFloat, 64), Value::Double(-0.125), Value::Double(1e300)},
      {"octets", TypeSpec::Basic(Type::kOctetString, -64), Value::OctetString({0x0a, 0xff}),
       Value::OctetString({})},
      {"visible", TypeSpec::Basic(Type::kVisibleString, -255),
       Value::VisibleString("IED1LD0/LLN0$BR$brcbA01"), Value::VisibleString("")},
      {"gentime", TypeSpec::Basic(Type::kGeneralizedTime), Value::GeneralizedTime(1709294400250),
       Value::GeneralizedTime(0)},
      {"bintime6", TypeSpec::Basic(Type::kBinaryTime, 6), Value::BinaryTime(true, 43200250, 14670),
       Value::BinaryTime(true, 0, 1)},
      {"bintime4", TypeSpec::Basic(Type::kBinaryTime, 4), Value::BinaryTime(false, 1000),
       Value::BinaryTime(false, 86399999)},
      {"bcd", TypeSpec::Basic(Type::kBcd, 4), Value::Bcd(99), Value::Bcd(1234)},
      {"oid", TypeSpec::Basic(Type::kOid), Value::Oid({1, 0, 9506, 2, 1}), Value::Oid({2, 999})},
      {"mmsstring", TypeSpec::Basic(Type::kMmsString, -64), Value::MmsString("caf\xc3\xa9"),
       Value::MmsString("x")},
      {"utctime", TypeSpec::Basic(Type::kUtcTime), Value::UtcTime(1709294400250, 0x0a),
       Value::UtcTime(1, 0x80)},
      {"mv", measured, mv(230.5f, 0, 1709294400000), mv(-1.0f, 0x0003, 1709294401000)},
      {"array", TypeSpec::Array(4, TypeSpec::Basic(Type::kInteger, 8)),
       Value::Array({Value::Integer(1, 8), Value::Integer(2, 8), Value::Integer(3, 8),
                     Value::Integer(4, 8)}),
       Value::Array({Value::Integer(-1, 8), Value::Integer(0, 8), Value::Integer(0, 8),
                     Value::Integer(9, 8)})},
  };
}

}  // namespace mms::client::test
