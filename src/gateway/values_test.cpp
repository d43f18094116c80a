#include "gateway/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "apperr/error.h"
#include "gateway/test_util.h"

namespace gateway {
namespace {

using testing::Outcome;

using pyjson::Decode;

TEST(Values, KeysAndWalking) {
  struct Case {
    std::string value, want;
  } subscript[] = {
      {R"({"name": "x"})", "\"x\""},
      {R"({"name": null})", "null"},
      {R"({"other": 1})", "KeyError: 'name'"},
      {R"("text")", "TypeError: string indices must be integers, not 'str'"},
      {R"([1])", "TypeError: list indices must be integers or slices, not str"},
      {"null", "TypeError: 'NoneType' object is not subscriptable"},
      {"1.5", "TypeError: 'float' object is not subscriptable"},
      {"true", "TypeError: 'bool' object is not subscriptable"},
  };
  for (const auto& c : subscript) {
    EXPECT_EQ(Outcome([&] { return pyjson::Compact(Subscript(Decode(c.value), "name")); }), c.want)
        << c.value;
  }
  EXPECT_EQ(Outcome([&] {
              auto v = Subscripts(Decode(R"({"a": 1, "c": 3})"), {"a", "b", "c"});
              return std::to_string(v.size());
            }),
            "KeyError: 'b'");
  EXPECT_EQ(Outcome([&] { return pyjson::Compact(GetAny(Decode("{}"), "k", Value(7))); }), "7");
  EXPECT_EQ(Outcome([&] { return pyjson::Compact(GetAny(Decode("[]"), "k")); }),
            "AttributeError: 'list' object has no attribute 'get'");

  struct Case2 {
    std::string value, want;
  } iterate[] = {
      {R"("ab")", R"(["a","b"])"},
      {R"({"x": 1, "y": 2})", R"(["x","y"])"},
      {"[1, 2]", "[1,2]"},
      {"5", "TypeError: 'int' object is not iterable"},
      {"null", "TypeError: 'NoneType' object is not iterable"},
  };
  for (const auto& c : iterate) {
    EXPECT_EQ(Outcome([&] { return pyjson::Compact(Value(Iterate(Decode(c.value)))); }), c.want);
  }
  EXPECT_EQ(pyjson::Compact(Value(Iterate(Value("a\xff")))), "[\"a\",\"\\ufffd\"]");

  for (const char* falsy : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
    EXPECT_EQ(Pairs(Decode(falsy))->Len(), 0u) << falsy;
  }
  ObjectPtr o = Decode(R"({"a": 1})").AsObject();
  EXPECT_EQ(Pairs(Value(o)), o);
  EXPECT_EQ(Outcome([&] { return pyjson::Compact(Value(Pairs(Decode("[1]")))); }),
            "AttributeError: 'list' object has no attribute 'items'");
  ObjectPtr copy = CopyObject(*o);
  EXPECT_NE(copy, o);
  EXPECT_EQ(pyjson::Compact(Value(copy)), R"({"a":1})");
}

TEST(Values, Numbers) {
  struct Case {
    std::string value, want;
  } ints[] = {
      {"2.9", "2"},
      {"-2.9", "-2"},
      {"1e20", "100000000000000000000"},
      {"true", "1"},
      {"\" 42 \"", "42"},
      {"\"4.5\"", "Error: invalid literal for int() with base 10: '4.5'"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"NaN", "Error: cannot convert float NaN to integer"},
      {"Infinity", "OverflowError: cannot convert float infinity to integer"},
      {"null",
       "TypeError: int() argument must be a string, a bytes-like object or a real number, not "
       "'NoneType'"},
      {"[]",
       "TypeError: int() argument must be a string, a bytes-like object or a real number, not "
       "'list'"},
  };
  for (const auto& c : ints) {
    EXPECT_EQ(Outcome([&] { return pyjson::Compact(PyInt(Decode(c.value))); }), c.want) << c.value;
  }
  EXPECT_TRUE(PyInt(Decode("1e20")).IsBigInt());
  EXPECT_TRUE(PyInt(Value(std::string(4300, '9'))).IsBigInt());
  EXPECT_EQ(Outcome([&] { return pyjson::Compact(PyInt(Value(std::string(4301, '9')))); }),
            "Error: Exceeds the limit (4300 digits) for integer string conversion: value has 4301 "
            "digits");
  EXPECT_EQ(CountDigits(" +1_000\t"), 4u);
  EXPECT_EQ(CountDigits("\x1c-12\xC2\xA0"), 2u);

  const std::string big400 = "1" + std::string(399, '0');
  struct Case2 {
    std::string value, want;
  } floats[] = {
      {"\"1e3\"", "1000.0"},
      {"\"-NaN\"", "NaN"},
      {"\"+-nan\"", "NaN"},
      {"\" 2.5 \"", "2.5"},
      {"\"x\"", "Error: could not convert string to float: 'x'"},
      {"true", "1.0"},
      {"7", "7.0"},
      {big400, "OverflowError: int too large to convert to float"},
      {"null", "TypeError: float() argument must be a string or a real number, not 'NoneType'"},
  };
  for (const auto& c : floats) {
    EXPECT_EQ(Outcome([&] {
                double d = PyFloat(Decode(c.value));
                return std::isnan(d) ? std::string("NaN") : pyjson::Compact(Value(d));
              }),
              c.want)
        << c.value;
  }

  struct Case3 {
    std::string value, want;
  } formats[] = {
      {"0.1", "0.1"},
      {"1234567", "1.23457e+06"},
      {"true", "1"},
      {"-0.0", "-0"},
      {"1e300", "1e+300"},
      {"\"5\"", "Error: Unknown format code 'g' for object of type 'str'"},
      {big400, "OverflowError: int too large to convert to float"},
      {"null", "TypeError: unsupported format string passed to NoneType.__format__"},
      {"[1]", "TypeError: unsupported format string passed to list.__format__"},
      {"{}", "TypeError: unsupported format string passed to dict.__format__"},
  };
  for (const auto& c : formats) {
    EXPECT_EQ(Outcome([&] { return FormatG(Decode(c.value)); }), c.want) << c.value;
  }

  EXPECT_EQ(CmpInt(Value(true), Value(1)), 0);
  EXPECT_EQ(CmpInt(Decode(big400), Value(INT64_MAX)), 1);
  EXPECT_EQ(CmpInt(Value(-5), Value(false)), -1);
  EXPECT_EQ(Small(pyjson::BigInt(5)).AsInt(), 5);
  EXPECT_TRUE(Small(*ToBig(Decode(big400))).IsBigInt());
  EXPECT_FALSE(ToBig(Value(1.0)));
  EXPECT_EQ(*ToBig(Value(true)), 1);
}

TEST(Values, CrashIsNoAppError) {
  try {
    Subscript(Decode("{}"), "signals");
    ADD_FAILURE();
  } catch (const apperr::Error&) {
    ADD_FAILURE() << "a Crash must not be an apperr::Error";
  } catch (const Crash& e) {
    EXPECT_STREQ(e.what(), "KeyError: 'signals'");
    EXPECT_EQ(e.Class(), "KeyError");
    EXPECT_EQ(e.Text(), "'signals'");
  }
}

}  // namespace
}  // namespace gateway
