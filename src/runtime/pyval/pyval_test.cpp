/*
 * Pins the value rules with tables of inputs and exact outcomes, error texts included.
 * FloatOutcome and IntOutcome fold a result or a ConvError into one string, so a table row can
 * expect either. J builds values from JSON and Big builds integers too large for a literal. The
 * later tests check what a table can't show well: that copies share nothing and that accessors
 * return the stored object or list.
 */
#include "runtime/pyval/pyval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace runtime::pyval {
namespace {

Value J(std::string_view json) { return pyjson::Decode(json); }
// The number goes in as text because the tests need integers past 64 bits. One that fits 64 bits
// comes back as a plain integer.
Value Big(const char* digits) { return Value::FromBigInt(pyjson::BigInt(digits)); }

// "ok <shortest text>" or "type|value <message>".
std::string FloatOutcome(const Value& v) {
  try {
    const double f = ToFloat(v);
    if (std::isnan(f)) return "ok nan";
    // Repr writes the float so that 7.0 shows as "7.0" and can't be mistaken for an integer
    // result.
    return "ok " + Repr(Value(f));
  } catch (const ConvError& e) {
    // The prefix records Type(), so a row fails when the message is right but the error class is
    // wrong.
    return std::string(e.Type() ? "type " : "value ") + e.Message();
  }
}

std::string IntOutcome(const Value& v) {
  try {
    const Value i = ToInt(v);
    // The prefix shows how the result is stored, which the digits alone would not.
    return std::string(i.IsBigInt() ? "big " : "int ") + Repr(i);
  } catch (const ConvError& e) {
    return std::string(e.Type() ? "type " : "value ") + e.Message();
  }
}

TEST(PyvalTest, ToFloat) {
  // The underscore rows show that only a leading, trailing or doubled one is refused: "+_1",
  // "1_.5" and "in_f" all pass. 1e400 overflows to infinity, 1e-400 falls to zero and 5e-324
  // survives as a subnormal. U+3000 and U+00A0 are trimmed, while U+2028 is not and makes the text
  // fail. Literals are split after a hex escape because the escape would take a following "2" as
  // one more hex digit.
  const struct {
    Value in;
    std::string want;
  } cases[] = {
      {" 1_000.5\t", "ok 1000.5"},
      {"1__0", "value could not convert string to float: '1__0'"},
      {"_1", "value could not convert string to float: '_1'"},
      {"1_", "value could not convert string to float: '1_'"},
      {"0x10", "value could not convert string to float: '0x10'"},
      {"1p3", "value could not convert string to float: '1p3'"},
      {"", "value could not convert string to float: ''"},
      {" -Infinity ", "ok -inf"},
      {"INF", "ok inf"},
      {"+nan", "ok nan"},
      {"-nan", "ok nan"},
      {"--inf", "value could not convert string to float: '--inf'"},
      {"+-1", "value could not convert string to float: '+-1'"},
      {"1e400", "ok inf"},
      {"-1e400", "ok -inf"},
      {"1e-400", "ok 0.0"},
      {"5e-324", "ok 5e-324"},  // subnormal
      {"+_1", "ok 1.0"},
      {"1_.5", "ok 1.5"},
      {"in_f", "ok inf"},
      {".5", "ok 0.5"},
      {"5.", "ok 5.0"},
      {"1e", "value could not convert string to float: '1e'"},
      {"1 2", "value could not convert string to float: '1 2'"},
      {"\xE3\x80\x80"
       "2\xC2\xA0",
       "ok 2.0"},
      {"\xE2\x80\xA8"
       "2",
       "value could not convert string to float: '\xE2\x80\xA8"
       "2'"},
      {"it's", "value could not convert string to float: \"it's\""},
      {"it's \"x\"", "value could not convert string to float: 'it\\'s \"x\"'"},
      {true, "ok 1.0"},
      {7, "ok 7.0"},
      {Big(("1" + std::string(400, '0')).c_str()), "ok inf"},
      {Value(), "type float() argument must be a string or a real number, not 'NoneType'"},
      {J("[]"), "type float() argument must be a string or a real number, not 'list'"},
      {J("{}"), "type float() argument must be a string or a real number, not 'dict'"},
  };
  // The input is printed on failure, since the rows carry no names.
  for (const auto& c : cases) EXPECT_EQ(FloatOutcome(c.in), c.want) << Repr(c.in);
}

TEST(PyvalTest, ToInt) {
  // Rows sit on both sides of the 64-bit limit: -9223372036854775808 is still a plain integer,
  // while 9223372036854775808 is big. "+_1" fails here though ToFloat takes it, because the sign
  // is removed before the underscores are checked. "5.0" and "1e3" fail as texts, whereas the
  // float -2.9 is cut to -2.
  const struct {
    Value in;
    std::string want;
  } cases[] = {
      {" +0_7 ", "int 7"},
      {"007", "int 7"},
      {"-0", "int 0"},
      {"--5", "value invalid literal for int() with base 10: '--5'"},
      {"+-5", "value invalid literal for int() with base 10: '+-5'"},
      {"5.0", "value invalid literal for int() with base 10: '5.0'"},
      {"1e3", "value invalid literal for int() with base 10: '1e3'"},
      {"0x1f", "value invalid literal for int() with base 10: '0x1f'"},
      {"", "value invalid literal for int() with base 10: ''"},
      {"+_1", "value invalid literal for int() with base 10: '+_1'"},
      {"99999999999999999999", "big 99999999999999999999"},
      {"-9223372036854775808", "int -9223372036854775808"},
      {"9223372036854775808", "big 9223372036854775808"},
      {-2.9, "int -2"},
      {1e19, "big 10000000000000000000"},
      {9.2e18, "int 9200000000000000000"},  // the model holds what fits 64 bits as int
      {-1e19, "big -10000000000000000000"},
      {9.1e18, "int 9100000000000000000"},
      {std::numeric_limits<double>::quiet_NaN(), "value cannot convert float NaN to integer"},
      {-std::numeric_limits<double>::infinity(), "value cannot convert float infinity to integer"},
      {true, "int 1"},
      {Big("123456789012345678901234567890"), "big 123456789012345678901234567890"},
      {J("[1]"),
       "type int() argument must be a string, a bytes-like object or a real number, not 'list'"},
      {Value(),
       "type int() argument must be a string, a bytes-like object or a real number, not "
       "'NoneType'"},
  };
  for (const auto& c : cases) EXPECT_EQ(IntOutcome(c.in), c.want) << Repr(c.in);
}

TEST(PyvalTest, FloatOfNumbersOnly) {
  EXPECT_EQ(Float(true), std::make_pair(1.0, true));
  EXPECT_EQ(Float(Value(int64_t{-3})), std::make_pair(-3.0, true));
  // 2^53 + 1 rounds to even.
  EXPECT_EQ(Float(Big("9007199254740993")), std::make_pair(9007199254740992.0, true));
  // A text is not converted even when it holds a number; the false flag tells this 0.0 from a real
  // zero.
  EXPECT_EQ(Float(Value("1")), std::make_pair(0.0, false));
  EXPECT_EQ(Float(Value()), std::make_pair(0.0, false));
}

TEST(PyvalTest, Equal) {
  // NaN must differ even from itself, so the row that holds it on both sides expects false.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // "1" and 1 appear in both orders because Equal branches on its left side. Equality is not
  // transitive: 2^63 + 1 equals the float 2^63 after rounding, but not the integer 2^63. The
  // object row matches despite the other key order, with true for 1 and 1.0 for 1, so the number
  // rules hold at depth too.
  const struct {
    Value a, b;
    bool want;
  } cases[] = {
      {true, 1, true},
      {false, 0.0, true},
      {1, 1.0, true},
      {nan, nan, false},
      {"1", 1, false},
      {1, "1", false},
      {Value(), Value(), true},
      {Value(), false, false},
      {J(R"({"a":1,"b":[1,2]})"), J(R"({"b":[1.0,2],"a":true})"), true},
      {J(R"({"a":1})"), J(R"({"a":1,"b":2})"), false},
      {J("[1,2]"), J("[1,2,3]"), false},
      {J("[1,[2]]"), J("[1,[2]]"), true},
      {Big("9223372036854775808"), 9223372036854775808.0, true},
      {Big("9223372036854775809"), 9223372036854775808.0, true},  // rounds to the float
      {Big("9223372036854775809"), Big("9223372036854775808"), false},
      {int64_t{9007199254740993}, Big("9007199254740993"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(Equal(c.a, c.b), c.want) << Repr(c.a) << " " << Repr(c.b);
}

TEST(PyvalTest, Truthy) {
  // One falsy value for each kind, with both signs of the float zero.
  for (const char* json : {"0.0", "-0.0", "\"\"", "[]", "{}", "null", "false", "0"}) {
    EXPECT_FALSE(pyval::Truthy(J(json))) << json;
  }
  // Contents do not count: "0" is a non-empty text and [0] a non-empty list. 1e-300 is tiny but
  // not zero.
  for (const char* json : {"NaN", "\"0\"", "[0]", "{\"a\":0}", "true", "-1", "1e-300"}) {
    EXPECT_TRUE(pyval::Truthy(J(json))) << json;
  }
}

TEST(PyvalTest, CopyIsDeep) {
  const Value src = J(R"({"a":[1,{"b":2}],"c":"x"})");
  const Value copy = Copy(src);
  EXPECT_TRUE(Equal(src, copy));
  // Equal can't tell a copy from a shared object, so the pointers are compared, here and for the
  // inner list.
  EXPECT_NE(copy.AsObject(), src.AsObject());
  EXPECT_NE(copy.AsObject()->Find("a")->AsList(), src.AsObject()->Find("a")->AsList());
  // Writes through the copy at the deepest level. Had only the outer levels been copied, src would
  // show 3 for "b" in the next check.
  copy.AsObject()->Find("a")->AsList()->at(1).AsObject()->Set("b", 3);
  EXPECT_EQ(pyjson::Compact(src), R"({"a":[1,{"b":2}],"c":"x"})");
}

TEST(PyvalTest, Repr) {
  auto inner = pyjson::NewObject();
  // The line break in this text must come out as a backslash and n once the object is nested.
  inner->Set("k", 1.5).Set("t", "x\ny");
  // "a'b" stays bare at top level, while the same kind of text inside a list gets double quotes. A
  // text with both quote marks falls back to single quotes and escapes the inner one. The invalid
  // byte 0xFF turns into one U+FFFD, and é is copied as it is.
  const struct {
    Value in;
    std::string want;
  } cases[] = {
      {pyjson::NewList({Value(1), Value("a"), Value(), Value(inner), Value(true)}),
       "[1, 'a', None, {'k': 1.5, 't': 'x\\ny'}, True]"},
      {"a'b", "a'b"},
      {1e16, "1e+16"},
      {0.0001, "0.0001"},
      {3.0, "3.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {Big("-123456789012345678901234567890"), "-123456789012345678901234567890"},
      {J("[]"), "[]"},
      {J("{}"), "{}"},
      {J(R"(["it's", "a\"b'", "\u0001\u007f\t\\", "\u00e9"])"),
       "[\"it's\", 'a\"b\\'', '\\x01\\x7f\\t\\\\', '\xC3\xA9']"},
      {pyjson::NewList({Value("a\xff"
                              "b")}),
       "['a\xEF\xBF\xBD"
       "b']"},
      {J(R"({"it's":1})"), "{\"it's\": 1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Repr(c.in), c.want);
}

TEST(PyvalTest, ObjAndAccessors) {
  // The lone "b" at the end has no value and is dropped.
  EXPECT_EQ(pyjson::Compact(Obj({"a", 1, "b"})), R"({"a":1})");
  // The second "a" replaces the value 1 with 3 but keeps its place before "b".
  EXPECT_EQ(pyjson::Compact(Obj({"a", 1, "b", 2, "a", 3})), R"({"a":3,"b":2})");
  const ObjectPtr o = J(R"({"s":"x","n":1,"m":{"k":1},"l":[1,2]})").AsObject();
  EXPECT_EQ(Str(o, "s"), "x");
  // A number under the key counts as no text; it is not turned into "1".
  EXPECT_EQ(Str(o, "n"), "");
  // A bare nullptr picks the raw pointer overload, which has to accept it.
  EXPECT_EQ(Str(nullptr, "s"), "");
  // Comparing pointers proves that no copy is made, so a change through the result reaches o.
  EXPECT_EQ(Map(o, "m"), o->Find("m")->AsObject());  // the stored object
  EXPECT_EQ(Map(o, "l"), nullptr);
  EXPECT_EQ(Map(nullptr, "m"), nullptr);
  // The addresses must match, as ListOf returns a reference to the list inside o.
  EXPECT_EQ(&ListOf(o, "l"), o->Find("l")->AsList().get());
  EXPECT_TRUE(ListOf(o, "s").empty());
  EXPECT_TRUE(ListOf(nullptr, "l").empty());
}

}  // namespace
}  // namespace runtime::pyval
