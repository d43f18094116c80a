#include "project/pyval/pyval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "apperr/error.h"

namespace project::pyval {
namespace {

using pyjson::Decode;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

Value Big(const std::string& digits) { return Value::FromBigInt(pyjson::BigInt(digits)); }

// The message of whatever f throws ("" when it throws nothing), with the record's kind.
template <typename F>
std::string Failure(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.class_name() + ": " + e.message();
  } catch (const apperr::Error& e) {
    return "apperr" + std::to_string(static_cast<int>(e.kind())) + ": " + e.message();
  }
  return "";
}

TEST(NumberCompare, ExactAcrossKinds) {
  const Value two53 = Value(int64_t{1} << 53);
  struct Case {
    Value a, b;
    std::optional<int> want;
  } cases[] = {
      {Value(int64_t{(int64_t{1} << 53) + 1}), Value(9007199254740992.0), 1},
      {Value(9007199254740992.0), Value(int64_t{(int64_t{1} << 53) + 1}), -1},
      {two53, Value(9007199254740992.0), 0},
      {Value(kInf), Value(std::numeric_limits<double>::max()), 1},
      {Value(-kInf), Big("-100000000000000000000000000000"), -1},
      {Value(kInf), Value(kInf), 0},
      {Value(kNaN), Value(1), std::nullopt},
      {Value(1), Value("1"), std::nullopt},
      {Value(true), Value(1.0), 0},
      {Value(false), Value(-0.0), 0},
      {Value(2.5), Value(2), 1},
      {Value(-2.5), Value(-2), -1},
      {Big("100000000000000000000"), Value(1e20), 0},
      {Big("100000000000000000001"), Value(1e20), 1},
      {Big("-9223372036854775809"), Value(INT64_MIN), -1},
      {Value(INT64_MAX), Value(9223372036854775808.0), -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NumberCompare(c.a, c.b), c.want) << Repr(c.a) << " vs " << Repr(c.b);
  }
}

TEST(Equal, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"true", "1.0", true},
      {"0", "-0.0", true},
      {"1", "\"1\"", false},
      {"NaN", "NaN", false},
      {"[NaN]", "[NaN]", false},
      {"{\"a\":1,\"b\":[1,2]}", "{\"b\":[1.0,2],\"a\":true}", true},
      {"{\"a\":1}", "{\"a\":1,\"b\":2}", false},
      {"null", "null", true},
      {"null", "0", false},
      {"[1,2]", "[2,1]", false},
      {"\"x\"", "\"x\"", true},
      {"Infinity", "Infinity", true},
      {"{}", "[]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Equal(Decode(c.a), Decode(c.b)), c.want) << c.a << " == " << c.b;
  }
}

TEST(Between, BooleansAreNumbersAndBoundsAreExact) {
  EXPECT_TRUE(Between(Value(true), 1, 65535));
  EXPECT_TRUE(Between(Value(250), 250, 60000));
  EXPECT_FALSE(Between(Value(86400.5), 0, 86400));
  EXPECT_FALSE(Between(Value(kNaN), 0, 1));
  EXPECT_FALSE(Between(Value("5"), 0, 10));
  EXPECT_FALSE(Between(Big("100000000000000000000"), 0, 1e19));
}

TEST(Truth, Table) {
  EXPECT_TRUE(Truthy(Value(kNaN)));
  EXPECT_TRUE(Truthy(Value("0")));
  EXPECT_FALSE(Truthy(Value(-0.0)));
  EXPECT_FALSE(Truthy(Decode("{}")));
  EXPECT_FALSE(Truthy(Decode("[]")));
  EXPECT_FALSE(Truthy(Value()));
  EXPECT_TRUE(Truthy(Decode("[0]")));
}

TEST(Membership, UnhashableValuesFail) {
  EXPECT_TRUE(InStrings(Value("lab"), {"loopback", "lab"}));
  EXPECT_FALSE(InStrings(Value(1), {"1"}));
  EXPECT_FALSE(InStrings(Value(), {"None"}));
  EXPECT_EQ(Failure([] { InStrings(Decode("[1]"), {"a"}); }), "TypeError: unhashable type: 'list'");
  EXPECT_EQ(Failure([] { CheckHashable(Decode("{}")); }), "TypeError: unhashable type: 'dict'");
}

TEST(Conversions, IntTable) {
  struct Case {
    Value in;
    std::string want;  // Repr of the result, or the failure
  } cases[] = {
      {Value(" 1_000 "), "1000"},
      {Value("1__0"), "apperr1: invalid literal for int() with base 10: '1__0'"},
      {Value("1.5"), "apperr1: invalid literal for int() with base 10: '1.5'"},
      {Value(-2.7), "-2"},
      {Value(3.9), "3"},
      {Value(1e19), "10000000000000000000"},
      {Value(1e20), "100000000000000000000"},
      {Value(true), "1"},
      {Value(kNaN), "apperr1: cannot convert float NaN to integer"},
      {Value(-kInf), "OverflowError: cannot convert float infinity to integer"},
      {Value(),
       "TypeError: int() argument must be a string, a bytes-like object or a real "
       "number, not 'NoneType'"},
      {Decode("[]"),
       "TypeError: int() argument must be a string, a bytes-like object or a real "
       "number, not 'list'"},
  };
  for (const auto& c : cases) {
    std::string got;
    std::string fail = Failure([&] { got = Repr(Int(c.in)); });
    EXPECT_EQ(fail.empty() ? got : fail, c.want) << Repr(c.in);
  }
  EXPECT_TRUE(Int(Value(1e19)).IsBigInt());
  EXPECT_TRUE(Int(Value(-9.2e18)).IsInt());
}

TEST(Conversions, FloatTable) {
  std::string digits400(400, '9');
  struct Case {
    Value in;
    std::string want;
  } cases[] = {
      {Value("2.5"), "2.5"},
      {Value(" inf "), "inf"},
      {Value("1e999"), "inf"},
      {Value("-NaN"), "nan"},
      {Value("abc"), "apperr1: could not convert string to float: 'abc'"},
      {Value("it's"), "apperr1: could not convert string to float: \"it's\""},
      {Big(digits400), "OverflowError: int too large to convert to float"},
      {Value(true), "1.0"},
      {Big("9007199254740993"), "9007199254740992.0"},
      {Big("-9223372036854775809"), "-9.223372036854776e+18"},
      {Decode("{}"), "TypeError: float() argument must be a string or a real number, not 'dict'"},
  };
  for (const auto& c : cases) {
    std::string got;
    std::string fail = Failure([&] { got = FloatStr(Float(c.in)); });
    EXPECT_EQ(fail.empty() ? got : fail, c.want) << Repr(c.in);
  }
}

TEST(Conversions, IntToFloatRoundsHalfToEven) {
  // 2^53 + 1 lies halfway between 2^53 and 2^53 + 2: the even mantissa wins.
  EXPECT_EQ(IntToFloat(pyjson::BigInt("9007199254740993")), 9007199254740992.0);
  EXPECT_EQ(IntToFloat(pyjson::BigInt("9007199254740995")), 9007199254740996.0);
  // Far above 64 bits, a set bit below the halfway point must still round up.
  pyjson::BigInt b = (pyjson::BigInt(1) << 200) + (pyjson::BigInt(1) << 147) + 1;
  EXPECT_EQ(IntToFloat(b), std::ldexp(1.0, 200) + std::ldexp(1.0, 148));
  EXPECT_EQ(IntToFloat(-(pyjson::BigInt(1) << 1023)), -std::ldexp(1.0, 1023));
  EXPECT_EQ(Failure([] { IntToFloat(pyjson::BigInt(1) << 1024); }),
            "OverflowError: int too large to convert to float");
}

TEST(Conversions, IsFinite) {
  EXPECT_TRUE(IsFinite(Value(false)));
  EXPECT_FALSE(IsFinite(Value(kInf)));
  EXPECT_EQ(Failure([] { IsFinite(Value("5")); }), "TypeError: must be real number, not str");
  EXPECT_EQ(Failure([] { IsFinite(Value::FromBigInt(pyjson::BigInt(1) << 1100)); }),
            "OverflowError: int too large to convert to float");
  EXPECT_EQ(AsFloat(Value::FromBigInt(pyjson::BigInt(1) << 1100)), 0.0);
}

TEST(Objects, GetPopItemsIter) {
  Value o = Decode(R"({"a":1,"b":2,"c":3})");
  EXPECT_EQ(Repr(Get(o, "b")), "2");
  EXPECT_EQ(Repr(Get(o, "z", Value("d"))), "'d'");
  EXPECT_EQ(Failure([] { Get(Value("x"), "a"); }),
            "AttributeError: 'str' object has no attribute 'get'");
  EXPECT_EQ(Repr(Pop(o, "b")), "2");
  EXPECT_EQ(Repr(o), "{'a': 1, 'c': 3}");
  EXPECT_EQ(Failure([] { Pop(Decode("[]"), "a"); }),
            "TypeError: pop expected at most 1 argument, got 2");
  EXPECT_EQ(Failure([] { Pop(Value(1), "a"); }),
            "AttributeError: 'int' object has no attribute 'pop'");
  EXPECT_EQ(Items(o).get(), o.GetObject());
  EXPECT_EQ(Failure([] { Items(Value()); }),
            "AttributeError: 'NoneType' object has no attribute 'items'");

  EXPECT_EQ(Repr(Value(Iter(Value("a\xC3\xB1"
                                  "b")))),
            "['a', '\xC3\xB1', 'b']");
  EXPECT_EQ(Repr(Value(Iter(Value("a\xFF")))), "['a', '\xEF\xBF\xBD']");
  EXPECT_EQ(Repr(Value(Iter(o))), "['a', 'c']");
  Value l = Decode("[1]");
  EXPECT_EQ(Iter(l).get(), l.GetList());
  EXPECT_EQ(Failure([] { Iter(Value(5)); }), "TypeError: 'int' object is not iterable");
}

TEST(Objects, MergeAndCopies) {
  Value a = Decode(R"({"a":1,"b":[1]})");
  Value b = Decode(R"({"b":2,"c":3})");
  EXPECT_EQ(Repr(Value(Merge({a, b}))), "{'a': 1, 'b': 2, 'c': 3}");
  EXPECT_EQ(Failure([&] { Merge({a, Value("lab")}); }), "TypeError: 'str' object is not a mapping");

  ObjectPtr shallow = CopyShallow(*a.AsObject());
  EXPECT_EQ(shallow->Find("b")->GetList(), a.AsObject()->Find("b")->GetList());
  ObjectPtr deep = CopyObject(*a.AsObject());
  EXPECT_NE(deep->Find("b")->GetList(), a.AsObject()->Find("b")->GetList());
  EXPECT_TRUE(Equal(Value(deep), a));
}

TEST(Text, ReprTable) {
  struct Case {
    Value in;
    const char* want;
  } cases[] = {
      {Value("it's"), "\"it's\""},
      {Value(100.0), "100.0"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(1e15), "1000000000000000.0"},
      {Value(1e16), "1e+16"},
      {Value(2.5e-7), "2.5e-07"},
      {Value(-kInf), "-inf"},
      {Decode("{}"), "{}"},
      {Decode("[]"), "[]"},
      {Decode(R"({"a":[1,2.5,null,"x"]})"), "{'a': [1, 2.5, None, 'x']}"},
      {Decode("[true,false]"), "[True, False]"},
      {Big("-100000000000000000000"), "-100000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(Repr(c.in), c.want);
}

TEST(Text, CaseMapping) {
  EXPECT_EQ(Upper("stra\xC3\x9F"
                  "e"),
            "STRASSE");
  EXPECT_EQ(Upper("\xEF\xAC\x80x"), "FFX");
  EXPECT_EQ(Upper("{abc-def}\xFF"), "{ABC-DEF}\xEF\xBF\xBD");
  // The ligature U+FB01 has no simple upper case: it stays.
  EXPECT_EQ(Upper("\xEF\xAC\x81"), "\xEF\xAC\x81");
  EXPECT_EQ(Capitalize("hELLO wORLD"), "Hello world");
  EXPECT_EQ(Capitalize(""), "");
  EXPECT_EQ(Capitalize("time tagged commands"), "Time tagged commands");
}

TEST(Text, Helpers) {
  EXPECT_EQ(CharCount("a\xC3\xB1\xFF"), 3u);
  EXPECT_EQ(FirstChars("a\xC3\xB1"
                       "bc",
                       2),
            "a\xC3\xB1");
  EXPECT_EQ(FirstChars("ab", 5), "ab");
  EXPECT_EQ(TrimSpace("\xE3\x80\x80 a b\t\x1c"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TextOrRepr(Value(5)), "5");
  EXPECT_EQ(TextOrRepr(Value("x")), "x");
}

TEST(Styled, IndentAndSort) {
  std::string out;
  AppendStyled(out, Decode(R"({"a":[1,2],"b":{}})"), false, 2);
  EXPECT_EQ(out, "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
  out.clear();
  AppendStyled(out, Decode(R"({"a":[1,2],"b":{}})"), false, -1);
  EXPECT_EQ(out, R"({"a": [1, 2], "b": {}})");
  out.clear();
  AppendStyled(out, Decode(R"({"a":1,"B":NaN,"\u00e9":"\u00e9"})"), true, -1);
  EXPECT_EQ(out, R"({"B": NaN, "a": 1, "\u00e9": "\u00e9"})");
  out.clear();
  AppendStyled(out, Decode("{}"), false, 2);
  EXPECT_EQ(out, "{}");
  out.clear();
  EXPECT_THROW(AppendStyled(out, Value(pyjson::ListPtr()), false, -1), std::runtime_error);
}

}  // namespace
}  // namespace project::pyval
