/*
 * Pins the value and text rules with tables of inputs and literal results. The number readers go
 * through Outcome, which turns a value or a ValueError into one text, so good and bad inputs share
 * a table. Results that a text cannot show, such as the integer kind chosen or the sign of a zero,
 * are checked separately. The numeric views and Equal are tested with big integers that ParseInt
 * makes, so a fault in ParseInt can show up there too.
 */
#include "tools/pytext/pytext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tools::pytext {
namespace {

using pyjson::List;
using pyjson::NewList;
using pyjson::NewObject;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The result of a reader as text: the value's Repr, or "ERR " and the message.
template <typename F>
std::string Outcome(F&& f) {
  try {
    // Value() takes both an integer Value and a double, so one helper serves both readers. Repr
    // keeps the kinds apart: an integer shows as "5", a float as "5.0".
    return Repr(Value(f()));
  } catch (const ValueError& e) {
    return "ERR " + e.Text();
  }
}

TEST(FormatG, Table) {
  // With six digits the plain form holds for decimal exponents from -4 to 5: 100000 and 0.0001
  // stay plain, 1e6 and 0.00001 do not. At one digit 2.5 gives "2" and 3.5 gives "4", because
  // exact ties go to the even digit.
  struct Case {
    int p;
    double x;
    const char* want;
  } cases[] = {
      {6, 1e6, "1e+06"},        {6, 123456789, "1.23457e+08"}, {6, 100000, "100000"},
      {6, 0.0001, "0.0001"},    {6, -0.0, "-0"},               {6, 3.14159265, "3.14159"},
      {6, 0.00001, "1e-05"},    {1, 2.5, "2"},                 {1, 3.5, "4"},
      {0, 2.5, "2"},            {6, kNaN, "nan"},              {6, -kNaN, "nan"},
      {6, kInf, "inf"},         {6, -kInf, "-inf"},            {6, 1e300, "1e+300"},
      {6, 5e-324, "4.94066e-324"}, {20, 0.1, "0.10000000000000000555"},
      // Wider than the stack buffer of the usual precisions.
      {60, 1e300, "1.00000000000000005250476025520442024870446858110815915491585e+300"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatG(c.p, c.x), c.want) << c.x << " p=" << c.p;
}

TEST(Truthy, Kinds) {
  EXPECT_TRUE(Truthy(Value(kNaN)));
  EXPECT_FALSE(Truthy(Value(NewObject())));
  // For a text only emptiness counts, so "0" is true although the number 0 is false.
  EXPECT_TRUE(Truthy(Value("0")));
  EXPECT_FALSE(Truthy(Value(-0.0)));
  EXPECT_FALSE(Truthy(Value()));
  EXPECT_FALSE(Truthy(Value(NewList())));
  // A big integer is never zero in the document model, and a non-zero one is true.
  EXPECT_TRUE(Truthy(ParseInt("100000000000000000000")));
}

TEST(ParseInt, Table) {
  // Literals are split after a hex escape when a digit or a letter up to f follows, since the
  // escape would otherwise take it in. The cases with U+001C and U+001F fail on purpose: Trim
  // removes these characters, but the number readers do not count them as white space.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {" +1_000\t", "1000"},
      {"\xC2\xA0" "7" "\xE3\x80\x80", "7"},  // no-break and ideographic space are stripped
      {"\t-0042\n", "-42"},
      {"12345678901234567890", "12345678901234567890"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"\xD9\xA3\xD9\xA4", "34"},           // Arabic-Indic digits
      {"\xEF\xBC\x91\xEF\xBC\x92", "12"},   // full-width digits
      {"1__0", "ERR invalid literal for int() with base 10: '1__0'"},
      {"_1", "ERR invalid literal for int() with base 10: '_1'"},
      {"1_", "ERR invalid literal for int() with base 10: '1_'"},
      {"+-1", "ERR invalid literal for int() with base 10: '+-1'"},
      {"", "ERR invalid literal for int() with base 10: ''"},
      {"- 1", "ERR invalid literal for int() with base 10: '- 1'"},
      {"\x1c" "1", "ERR invalid literal for int() with base 10: '\\x1c1'"},
      {"1\x1f", "ERR invalid literal for int() with base 10: '1\\x1f'"},
      {"1.0", "ERR invalid literal for int() with base 10: '1.0'"},
      {"\xff" "1", "ERR invalid literal for int() with base 10: '\\xff1'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome([&] { return ParseInt(c.text); }), c.want) << c.text;
  }
  // 12345678901234567890 lies above the 64-bit maximum of 9223372036854775807, which the next line
  // shows is still a plain integer.
  EXPECT_TRUE(ParseInt("12345678901234567890").IsBigInt());
  EXPECT_TRUE(ParseInt("9223372036854775807").IsInt());

  // A long failing text: 200 characters of the quoted form, so no closing quote.
  const std::string long_text(300, 'x');
  // The opening quote is one of the 200 characters, which leaves 199 letters.
  EXPECT_EQ(Outcome([&] { return ParseInt(long_text); }),
            "ERR invalid literal for int() with base 10: '" + std::string(199, 'x'));

  // The digit limit of the conversion.
  EXPECT_TRUE(ParseInt(std::string(4300, '7')).IsBigInt());
  // The shortest refused text; the message names the count of digits, not the text.
  EXPECT_EQ(Outcome([&] { return ParseInt(std::string(4301, '7')); }),
            "ERR Exceeds the limit (4300 digits) for integer string conversion: value has 4301 "
            "digits");
}

TEST(ParseFloat, Table) {
  // An underscore must have a digit on both sides, so "1_0.5" is read and "1_.5" is not. "4e-320"
  // is below the normal range of a double but must not become zero, while "-1e-400" is too small
  // even for that and gives a negative zero.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"-inf", "-inf"},       {"INFINITY", "inf"},  {"-nan", "nan"},     {" +Inf ", "inf"},
      {"1e400", "inf"},       {"-1e400", "-inf"},   {"-1e-400", "-0.0"}, {"1_0.5", "10.5"},
      {"5.", "5.0"},          {".5", "0.5"},        {"1E5", "100000.0"}, {"4e-320", "4e-320"},
      {"\xD9\xA3.5", "3.5"},  {"\xC2\xA0" "2\t", "2.0"},
      {"--1", "ERR could not convert string to float: '--1'"},
      {"+-1", "ERR could not convert string to float: '+-1'"},
      {"1e+-5", "ERR could not convert string to float: '1e+-5'"},
      {".", "ERR could not convert string to float: '.'"},
      {"1_.5", "ERR could not convert string to float: '1_.5'"},
      {"1e", "ERR could not convert string to float: '1e'"},
      {"infinit", "ERR could not convert string to float: 'infinit'"},
      {"++inf", "ERR could not convert string to float: '++inf'"},
      {"\x1c" "1", "ERR could not convert string to float: '\\x1c1'"},
      {"0x10", "ERR could not convert string to float: '0x10'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome([&] { return ParseFloat(c.text); }), c.want) << c.text;
  }
  // The message repeats the whole text, however long.
  const std::string long_text(300, 'y');
  // Unlike the message of ParseInt, this one is not cut, so the closing quote is there.
  EXPECT_EQ(Outcome([&] { return ParseFloat(long_text); }),
            "ERR could not convert string to float: '" + long_text + "'");
  // Comparing with == could not show this, since -0.0 equals 0.0.
  EXPECT_TRUE(std::signbit(ParseFloat("-1e-400")));
}

TEST(Repr, Values) {
  pyjson::ObjectPtr inner = NewObject();
  // "z" is set before "a" so that the expected text proves that members keep their insertion order
  // and are not sorted.
  inner->Set("z", 1).Set("a", Value(NewList({Value(), Value(true), Value(1.5)})));
  pyjson::ObjectPtr outer = NewObject();
  // The apostrophe in this key makes the key alone use double quotes; the other keys keep single
  // ones.
  outer->Set("k'", Value(inner)).Set("n", -3);
  // A text with only an apostrophe gets double quotes; one with both kinds of quote gets single
  // quotes and an escaped apostrophe. A cut-off UTF-8 sequence is escaped byte by byte, but a
  // complete one that is not printable is escaped as a code point, so U+00A0 shows as \xa0.
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {Value(), "None"},
      {Value(false), "False"},
      {Value(1e16), "1e+16"},
      {Value(0.000015), "1.5e-05"},
      {Value(2.0), "2.0"},
      {Value(kNaN), "nan"},
      {Value(-kInf), "-inf"},
      {Value("'"), "\"'\""},
      {Value("'\""), "'\\'\"'"},
      {Value("a\xff" "b"), "'a\\xffb'"},
      {Value("\xE2\x82"), "'\\xe2\\x82'"},
      {Value("\xC2\xA0"), "'\\xa0'"},
      {Value("\xC3\xA9"), "'\xC3\xA9'"},
      {Value("\t\n\r\x01\x7f\\"), "'\\t\\n\\r\\x01\\x7f\\\\'"},
      {Value("\xE2\x80\xA8"), "'\\u2028'"},
      {Value("\xF3\xA0\x80\x81"), "'\\U000e0001'"},
      {Value(NewList()), "[]"},
      {Value(NewObject()), "{}"},
      {Value(outer), "{\"k'\": {'z': 1, 'a': [None, True, 1.5]}, 'n': -3}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Repr(c.v), c.want);
}

TEST(Printable, Classes) {
  // The plain space is the one separator that counts as printable; the no-break space below is of
  // the same category and does not.
  EXPECT_TRUE(Printable(' '));
  EXPECT_TRUE(Printable(U'\u00e9'));
  EXPECT_FALSE(Printable(U'\u00a0'));  // Zs
  EXPECT_FALSE(Printable(U'\u00ad'));  // Cf
  EXPECT_FALSE(Printable(U'\u2029'));  // Zp
  EXPECT_FALSE(Printable(0xE000));     // Co
  EXPECT_FALSE(Printable(0x0378));     // unassigned
}

TEST(IsSpace, Sets) {
  // The ranges are tested at their ends, for example 0x2000 and 0x200A, and the single characters
  // directly.
  for (char32_t c : {0x09, 0x0D, 0x1C, 0x1F, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028,
                     0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(IsSpace(c)) << std::hex << static_cast<uint32_t>(c);
  }
  // The first five are direct neighbours of the ranges: 0x08 and 0x0E around the first, 0x1B and
  // 0x21 around the second, 0x200B after 0x200A. The last two belong to no range either.
  for (char32_t c : {0x08, 0x0E, 0x1B, 0x21, 0x200B, 0xFEFF, 0x180E}) {
    EXPECT_FALSE(IsSpace(c)) << std::hex << static_cast<uint32_t>(c);
  }
  // Space characters of one, two and three bytes are removed from the ends, and the space between
  // the letters stays.
  EXPECT_EQ(Trim("\x1c \xC2\xA0x y\xE3\x80\x80"), "x y");
}

TEST(Capitalize, Table) {
  EXPECT_EQ(Capitalize(""), "");
  EXPECT_EQ(Capitalize("real commands"), "Real commands");
  EXPECT_EQ(Capitalize("hELLO"), "Hello");
  EXPECT_EQ(Capitalize("\xC3\xA9T\xC3\x89"), "\xC3\x89t\xC3\xA9");  // éTÉ -> Été
  EXPECT_EQ(Capitalize("\xCF\xB4X"), "\xCF\xB4x");                   // ϴ has no simple upper
  // A first character without case stays as it is, and the rest is still lowered.
  EXPECT_EQ(Capitalize("1ABC"), "1abc");
}

TEST(NumericViews, Table) {
  // Twenty nines lie outside 64 bits, as does the negative value below, so both are big integers.
  Value big = ParseInt("99999999999999999999");
  Value neg_big = ParseInt("-99999999999999999999");
  EXPECT_EQ(Int64(Value(true)), 1);
  EXPECT_EQ(Int64(Value(false)), 0);
  EXPECT_EQ(Int64(Value(int64_t{-5})), -5);
  EXPECT_FALSE(Int64(Value(1.0)));
  EXPECT_FALSE(Int64(Value("1")));
  EXPECT_FALSE(Int64(Value()));
  EXPECT_FALSE(Int64(big));
  EXPECT_FALSE(IntIn(Value(true), 0, 1));
  EXPECT_TRUE(IntIn(Value(0), 0, 1));
  EXPECT_TRUE(IntIn(Value(1), 0, 1));
  EXPECT_FALSE(IntIn(Value(2), 0, 1));
  EXPECT_FALSE(IntIn(Value(1.0), 0, 1));
  // Even the widest bounds refuse it, because Int64 has no value to compare.
  EXPECT_FALSE(IntIn(big, INT64_MIN, INT64_MAX));
  EXPECT_EQ(Float(Value(true)), 1.0);
  EXPECT_EQ(Float(Value(2.5)), 2.5);
  // 99999999999999999999 has no exact double; the nearest one is 1e20.
  EXPECT_EQ(Float(big), 1e20);
  // 10 to the power 400 is beyond the largest double, about 1.8e308.
  EXPECT_EQ(Float(ParseInt("1" + std::string(400, '0'))), kInf);
  EXPECT_EQ(Float(ParseInt("-1" + std::string(400, '0'))), -kInf);
  EXPECT_EQ(Float(neg_big), -1e20);
  EXPECT_FALSE(Float(Value("1")));
}

TEST(Equal, Table) {
  // Sets the members in the order given, so that two objects can differ in order alone.
  auto obj = [](std::initializer_list<std::pair<const char*, Value>> members) {
    pyjson::ObjectPtr o = NewObject();
    for (const auto& [k, v] : members) o->Set(k, v);
    return Value(o);
  };
  const Value two53 = Value(int64_t{1} << 53);
  // 2^53 + 1 = 9007199254740993 has no exact double and would round to 9007199254740992. The case
  // that expects it to differ from that float therefore fails if Equal converts integers to
  // double.
  const Value two53_plus1 = Value((int64_t{1} << 53) + 1);
  // The integer of 401 digits must differ from infinity although Float turns it into infinity,
  // which again calls for an exact comparison. Objects and lists apply the number rules to their
  // members: 2 matches 2.0 and 1 matches true.
  struct Case {
    Value a, b;
    bool want;
  } cases[] = {
      {Value(1), Value(1.0), true},
      {Value(true), Value(1), true},
      {Value(true), Value(1.0), true},
      {Value(kNaN), Value(kNaN), false},
      {Value(0.0), Value(-0.0), true},
      {Value(kInf), Value(kInf), true},
      {two53_plus1, Value(9007199254740992.0), false},
      {two53, Value(9007199254740992.0), true},
      {Value(1), Value(1.5), false},
      {Value(1), Value("1"), false},
      {Value(), Value(), true},
      {Value(), Value(0), false},
      {ParseInt("100000000000000000000"), Value(1e20), true},
      {ParseInt("1" + std::string(400, '0')), Value(kInf), false},
      {obj({{"a", 1}, {"b", 2}}), obj({{"b", 2.0}, {"a", true}}), true},
      {obj({{"a", 1}}), obj({{"a", 1}, {"b", 2}}), false},
      {Value(NewList({Value(1), Value(2)})), Value(NewList({Value(1)})), false},
      {Value(NewList({Value(1), Value("x")})), Value(NewList({Value(1.0), Value("x")})), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Equal(c.a, c.b), c.want) << Repr(c.a) << " vs " << Repr(c.b);
    // Each pair is also compared the other way round, since mixed kinds could take different
    // paths.
    EXPECT_EQ(Equal(c.b, c.a), c.want) << Repr(c.b) << " vs " << Repr(c.a);
  }
}

}  // namespace
}  // namespace tools::pytext
