#include "scl/value/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "apperr/error.h"

namespace scl::value {
namespace {

using pyjson::BigInt;
using pyjson::Value;

// "ok " + the stored value's compact text and kind, or the failure's message.
std::string Check(std::string_view kind, const Value& v) {
  try {
    Value out = ValidateKind(kind, v);
    return std::string("ok ") + pyjson::TypeName(out) + " " + pyjson::Compact(out);
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
    return e.message();
  }
}

Value Big(const char* decimal) { return Value::FromBigInt(BigInt(decimal)); }

TEST(ValidateKind, Cases) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::string bounds = "Value must be between ";
  struct Case {
    const char* kind;
    Value value;
    std::string want;
  };
  const Case cases[] = {
      {"BOOLEAN", Value(true), "ok bool true"},
      {"BOOLEAN", Value(1), "Boolean signals require true or false"},
      {"BOOLEAN", Value(), "Boolean signals require true or false"},
      {"FLOAT64", Value(7), "ok float 7.0"},
      {"FLOAT64", Value(2.5), "ok float 2.5"},
      {"FLOAT64", Big("100000000000000000000"), "ok float 1e+20"},
      {"FLOAT64", Value(std::nan("")), "Measurement must be a finite number"},
      {"FLOAT64", Value(inf), "Measurement must be a finite number"},
      {"FLOAT64", Value(-inf), "Measurement must be a finite number"},
      {"FLOAT64", Value::FromBigInt(BigInt(1) << 1024), "Measurement must be a finite number"},
      {"FLOAT64", Value("1.5"), "Measurement must be a finite number"},
      {"FLOAT64", Value(true), "Measurement must be a finite number"},
      {"FLOAT32", Value(3.4e38), "ok float 3.4e+38"},
      // Above the largest single-precision value but not above the limit.
      {"FLOAT32", Value(std::nextafter(3.4028234663852886e38, inf)),
       "ok float 3.402823466385289e+38"},
      {"FLOAT32", Value(std::nextafter(3.4028235e38, inf)), "Measurement exceeds FLOAT32 range"},
      {"FLOAT32", Value(3.4028235e38), "ok float 3.4028235e+38"},
      {"FLOAT32", Value(-3.5e38), "Measurement exceeds FLOAT32 range"},
      {"FLOAT32", Value(3.5e38), "Measurement exceeds FLOAT32 range"},
      {"FLOAT64", Value(3.5e38), "ok float 3.5e+38"},
      {"INT8", Value(-128), "ok int -128"},
      {"INT8", Value(127), "ok int 127"},
      {"INT8", Value(128), bounds + "-128 and 127"},
      {"INT32U", Value(-1), bounds + "0 and 4294967295"},
      {"INT64U", Big("18446744073709551615"), "ok int 18446744073709551615"},
      {"INT64U", Big("18446744073709551616"), bounds + "0 and 18446744073709551615"},
      {"INT64", Big("-9223372036854775808"), "ok int -9223372036854775808"},
      {"INT128", Big("-170141183460469231731687303715884105728"),
       "ok int -170141183460469231731687303715884105728"},
      {"INT24UU", Value(16777215), "ok int 16777215"},
      {"Dbpos", Value(4), bounds + "0 and 3"},
      {"Tcmd", Value(3), "ok int 3"},
      {"Quality", Value(8192), bounds + "0 and 8191"},
      {"Timestamp", Value(int64_t{4294967295999}), "ok int 4294967295999"},
      {"Timestamp", Value(int64_t{4294967296000}), bounds + "0 and 4294967295999"},
      {"Enum", Value(int64_t{3000000000}), "ok int 3000000000"},
      {"Enum", Value(int64_t{-2147483649}), bounds + "-2147483648 and 9223372036854775807"},
      {"INT16", Value(5.0), "This signal requires an integer"},
      {"INT16", Value(false), "This signal requires an integer"},
      {"INT16", Value("5"), "This signal requires an integer"},
      // No bit count behind INT: refused like an unknown kind.
      {"INT", Value(1), "Manual editing of INT is not implemented"},
      {"INTU", Value(1), "Manual editing of INTU is not implemented"},
      {"INT0", Value(0), "Manual editing of INT0 is not implemented"},
      {"INTx8", Value(0), "Manual editing of INTx8 is not implemented"},
      {"INT9999999999", Value(0), "Manual editing of INT9999999999 is not implemented"},
      {"VisString64", Value(std::string(64, 'a')), "ok str \"" + std::string(64, 'a') + "\""},
      {"VisString64", Value(std::string(65, 'a')), "Text must be at most 64 UTF-8 bytes"},
      {"VisString64", Value([] {
         std::string s;
         for (int i = 0; i < 33; ++i) s += "\u00e9";
         return s;
       }()),
       "Text must be at most 64 UTF-8 bytes"},
      {"VisString64", Value(5), "Text must be at most 64 UTF-8 bytes"},
      {"VisString32String255", Value(std::string(200, 'a')),
       "ok str \"" + std::string(200, 'a') + "\""},
      {"String", Value(""), "ok str \"\""},
      {"String", Value("a"), "Text must be at most 0 UTF-8 bytes"},
      {"VisStringx", Value("a"), "Text must be at most 0 UTF-8 bytes"},
      {"ObjRef", Value(std::string(129, 'a')), "ok str \"" + std::string(129, 'a') + "\""},
      {"Currency", Value(std::string(130, 'a')), "Text must be at most 129 UTF-8 bytes"},
      {"Unicode255", Value("a"), "Manual editing of Unicode255 is not implemented"},
      {"Octet64", Value("a"), "Manual editing of Octet64 is not implemented"},
      {"Struct", Value(1), "Manual editing of Struct is not implemented"},
      {"boolean", Value(true), "Manual editing of boolean is not implemented"},
      {"", Value(true), "Manual editing of  is not implemented"},
  };
  for (const Case& c : cases) EXPECT_EQ(Check(c.kind, c.value), c.want) << c.kind;
}

TEST(Validate, ReadsKindOfSignal) {
  pyjson::Object signal;
  auto message = [&](const Value& v) {
    try {
      return pyjson::Compact(Validate(signal, v));
    } catch (const apperr::Error& e) {
      return e.message();
    }
  };
  EXPECT_EQ(message(Value(1)), "Manual editing of  is not implemented");
  signal.Set("kind", Value(5));
  EXPECT_EQ(message(Value(1)), "Manual editing of  is not implemented");
  signal.Set("kind", Value("INT8U"));
  EXPECT_EQ(message(Value(255)), "255");
  EXPECT_EQ(message(Value(256)), "Value must be between 0 and 255");
}

}  // namespace
}  // namespace scl::value
