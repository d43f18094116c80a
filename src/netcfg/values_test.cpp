/*
 * Pins the value texts, the quoting, the integer readers and the line splitting with tables and
 * single cases. The functions under test are pure, so the tests share nothing and can run in any
 * order.
 */
#include "netcfg/values.h"

#include <gtest/gtest.h>

#include <cmath>

#include "apperr/error.h"

namespace netcfg {
namespace {

using pyjson::Value;

TEST(ValuesTest, ValueTexts) {
  auto list = pyjson::NewList({Value(1), Value("a"), Value(nullptr)});
  auto obj = pyjson::NewObject();
  obj->Set("k", pyjson::NewList({Value(true)}));
  const struct {
    Value v;
    const char* text;
  } cases[] = {
      {Value(nullptr), "None"},
      {Value(true), "True"},
      {Value(-5), "-5"},
      {Value(1.0), "1.0"},
      {Value(NAN), "nan"},
      {Value(-INFINITY), "-inf"},
      {Value(list), "[1, 'a', None]"},
      {Value(obj), "{'k': [True]}"},
      {Value::FromBigInt(pyjson::BigInt("123456789012345678901234567890")),
       "123456789012345678901234567890"},
  };
  for (const auto& c : cases) EXPECT_EQ(PyRepr(c.v), c.text) << c.text;
}

// An apostrophe alone switches to double quotes; with both kinds the text stays in single quotes
// and the apostrophe is escaped. Printable characters such as U+00E9 stay as they are, while
// U+00A0, U+200B and U+E000 become escapes of two or four hex digits.
TEST(ValuesTest, Quoting) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"it's", "\"it's\""},
      {"a'b\"c", "'a\\'b\"c'"},
      {"\t", "'\\t'"},
      {"\xC3\xA9", "'\xC3\xA9'"},
      {"\xC2\xA0", "'\\xa0'"},
      {"\xE2\x80\x8B", "'\\u200b'"},
      {"\xEE\x80\x80", "'\\ue000'"},
      {"\xF0\x9F\x98\x80", "'\xF0\x9F\x98\x80'"},
      {"\xFF", "'\xEF\xBF\xBD'"},
      {"\x7F\\", "'\\x7f\\\\'"},
  };
  for (const auto& c : cases) EXPECT_EQ(StringRepr(c.in), c.out) << c.in;
}

TEST(ValuesTest, IntegersAndFields) {
  EXPECT_FALSE(PyInt(Value(true)));
  EXPECT_FALSE(PyInt(Value(2.0)));
  EXPECT_FALSE(PyInt(Value("2")));
  EXPECT_EQ(*PyInt(Value(7)), 7);
  EXPECT_TRUE(PyIntIn(Value(30), 8, 30));
  EXPECT_FALSE(PyIntIn(Value(31), 8, 30));
  EXPECT_FALSE(PyIntIn(Value(true), 0, 30));

  auto o = pyjson::NewObject();
  // 1 << 63 is 9223372036854775808, one more than a 64-bit integer can hold, so IntField finds
  // none; INT64_MIN just fits.
  o->Set("big", Value::FromBigInt(pyjson::BigInt(1) << 63))
      .Set("low", Value(INT64_MIN))
      .Set("null", nullptr)
      .Set("seven", 7);
  EXPECT_FALSE(IntField(*o, "big"));
  EXPECT_EQ(IntField(*o, "low"), INT64_MIN);
  EXPECT_EQ(Field(*o, "null"), "None");
  EXPECT_EQ(Field(*o, "missing", "dflt"), "dflt");
  EXPECT_EQ(Field(*o, "seven"), "7");
}

TEST(ValuesTest, Lines) {
  using L = std::vector<std::string>;
  EXPECT_EQ(PySplitlines("a\r\nb\rc\nd"), (L{"a", "b", "c", "d"}));
  EXPECT_EQ(PySplitlines("a\n"), (L{"a"}));
  EXPECT_EQ(PySplitlines("\n"), (L{""}));
  EXPECT_EQ(PySplitlines(""), L{});
  // U+001C breaks a line but U+001F does not, although PyStrip removes it as white space. The
  // literals are cut after each hex escape because a following b or c would be read as another hex
  // digit.
  EXPECT_EQ(PySplitlines("a\x1c"
                         "b\x1f"
                         "c"),
            (L{"a",
               "b\x1f"
               "c"}));
  EXPECT_EQ(PySplitlines("a\xE2\x80\xA8"
                         "b\xFF"),
            (L{"a", "b\xEF\xBF\xBD"}));
  EXPECT_EQ(NonEmptyLines("  x  \n\n y"), (L{"x", "y"}));
  // The blank third line is stripped away before the split, so the second one is the last.
  EXPECT_EQ(LastLine("first error\nsecond error\n   ", "unknown error"), "second error");
  EXPECT_EQ(LastLine("", "unknown error"), "unknown error");
  EXPECT_EQ(PyStrip("\x1f x \xC2\xA0"), "x");
}

}  // namespace
}  // namespace netcfg
