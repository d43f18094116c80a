#include <gtest/gtest.h>

#include <cmath>

#include "pyjson/value.h"

namespace pyjson {
namespace {

std::string ErrorOf(std::string_view text) {
  try {
    Decode(text);
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

struct ErrorCase {
  std::string input;
  std::string message;
  int offset;
};

TEST(DecodeTest, FailuresCarryMessageAndOffset) {
  const ErrorCase cases[] = {
      {"", "Expecting value", 0},
      {"   ", "Expecting value", 3},
      {"\xef\xbb\xbf{}", "Expecting value", 0},
      {"[1,]", "Expecting value", 3},
      {"[", "Expecting value", 1},
      {"[1", "Expecting ',' delimiter", 2},
      {"[1 2]", "Expecting ',' delimiter", 3},
      {"{\"a\" 1}", "Expecting ':' delimiter", 5},
      {"{\"a\"", "Expecting ':' delimiter", 4},
      {"{\"a\":1 \"b\"}", "Expecting ',' delimiter", 7},
      {"{\"a\":1", "Expecting ',' delimiter", 6},
      {"{", "Expecting property name enclosed in double quotes", 1},
      {"{,}", "Expecting property name enclosed in double quotes", 1},
      {"{'a':1}", "Expecting property name enclosed in double quotes", 1},
      {"{\"a\":1,}", "Expecting property name enclosed in double quotes", 7},
      {"{\"a\":}", "Expecting value", 5},
      {"nullx", "Extra data", 4},
      {"1 2", "Extra data", 2},
      {"012", "Extra data", 1},
      {"1.", "Extra data", 1},
      {"1.e5", "Extra data", 1},
      {"1e", "Extra data", 1},
      {"1e+", "Extra data", 1},
      {"1E-x", "Extra data", 1},
      {"-", "Expecting value", 0},
      {"-x", "Expecting value", 0},
      {"[-Inf]", "Expecting value", 1},
      {"+1", "Expecting value", 0},
      {".5", "Expecting value", 0},
      {"nan", "Expecting value", 0},
      {"inf", "Expecting value", 0},
      {"nul", "Expecting value", 0},
      {"True", "Expecting value", 0},
      {"1\f", "Extra data", 1},
      {"\f1", "Expecting value", 0},
      {"\"abc", "Unterminated string starting", 0},
      {"[\"x\\", "Unterminated string starting", 1},
      {"[\"x\\\"", "Unterminated string starting", 1},
      {"\"a\x01\"", "Invalid control character", 2},
      {"\"a\nb\"", "Invalid control character", 2},
      {"\"\\x\"", "Invalid \\escape", 3},
      {"\"ab\\'\"", "Invalid \\escape", 5},
      {"\"\\u12\"", "Invalid \\uXXXX escape", 3},
      {"\"\\u12", "Invalid \\uXXXX escape", 3},
      {"\"\\u00g0\"", "Invalid \\uXXXX escape", 3},
      // The second escape of a would-be pair is read again on its own.
      {"\"\\ud83d\\u12\"", "Invalid \\uXXXX escape", 9},
      {"{\"a\":1}}", "Extra data", 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(c.input), "pyjson: " + c.message + " at char " + std::to_string(c.offset))
        << "input: " << c.input;
  }
}

TEST(DecodeTest, WordsAndScalars) {
  EXPECT_TRUE(Decode("null").IsNull());
  EXPECT_TRUE(Decode(" \t\r\ntrue\n").AsBool());
  EXPECT_FALSE(Decode("false").AsBool());
  EXPECT_TRUE(std::isnan(Decode("NaN").AsFloat()));
  EXPECT_EQ(Decode("Infinity").AsFloat(), INFINITY);
  EXPECT_EQ(Decode("-Infinity").AsFloat(), -INFINITY);
  EXPECT_EQ(Decode("[NaN,Infinity,-Infinity]").AsList()->size(), 3u);
  // Bytes of invalid UTF-8 are kept as they are.
  EXPECT_EQ(Decode("\"\xff\xc3(\xed\xa0\x80\"").AsString(), "\xff\xc3(\xed\xa0\x80");
  EXPECT_EQ(Decode(R"("a\"\\\/\b\f\n\r\tz")").AsString(), "a\"\\/\b\f\n\r\tz");
  EXPECT_EQ(Decode("\"\x7f\"").AsString(), "\x7f");
}

TEST(DecodeTest, Integers) {
  struct Case {
    std::string text;
    bool big;
    std::string decimal;
  };
  const Case cases[] = {
      {"0", false, "0"},
      {"-0", false, "0"},
      {"123456789012345678", false, "123456789012345678"},
      {"9223372036854775807", false, "9223372036854775807"},
      {"-9223372036854775808", false, "-9223372036854775808"},
      {"9223372036854775808", true, "9223372036854775808"},
      {"-9223372036854775809", true, "-9223372036854775809"},
      {"9999999999999999999", true, "9999999999999999999"},
      {"18446744073709551616", true, "18446744073709551616"},
      {"-123456789012345678901234567890123456789", true,
       "-123456789012345678901234567890123456789"},
  };
  for (const auto& c : cases) {
    Value v = Decode(c.text);
    if (c.big) {
      ASSERT_TRUE(v.IsBigInt()) << c.text;
      EXPECT_EQ(v.AsBigInt().str(), c.decimal);
    } else {
      ASSERT_TRUE(v.IsInt()) << c.text;
      EXPECT_EQ(std::to_string(v.AsInt()), c.decimal);
    }
    EXPECT_EQ(Compact(v), c.decimal);
  }
}

// Integer literals are read up to 4,300 digits, as Python reads them; a longer one is refused
// before it is converted (the conversion and its way back to text grow with the square of the
// length). Fractions and exponents have no such limit.
TEST(DecodeTest, IntegerDigitLimit) {
  for (const std::string sign : {"", "-"}) {
    const std::string longest = sign + "7" + std::string(4299, '3');
    EXPECT_EQ(Compact(Decode(longest)), longest);
    EXPECT_EQ(Compact(Decode("[" + longest + "]")), "[" + longest + "]");
    for (size_t digits : {4301, 1000000}) {
      const std::string text = "{\"action\": " + sign + std::string(digits, '9') + "}";
      EXPECT_EQ(ErrorOf(text),
                "pyjson: Exceeds the limit (4300 digits) for integer string conversion: value has " +
                    std::to_string(digits) + " digits");
    }
  }
  EXPECT_TRUE(Decode(std::string(5000, '1') + ".5").IsFloat());
}

TEST(DecodeTest, Floats) {
  struct Case {
    std::string text;
    double want;
  };
  const Case cases[] = {
      {"1.5", 1.5},
      {"-0.0", -0.0},
      {"1e5", 1e5},
      {"1E+2", 100.0},
      {"25e-1", 2.5},
      {"0.1", 0.1},
      {"1e400", INFINITY},
      {"-1e400", -INFINITY},
      {"123456789e301", INFINITY},
      {"0.000000001e320", INFINITY},
      {"1000e305", 1e308},
      {"10000e305", INFINITY},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1000000e-330", 0.0},
      {"0.0000001e-318", 0.0},
      {"5e-324", 5e-324},
      {"1e-310", 1e-310},
      {"-2.2250738585072011e-308", -2.2250738585072011e-308},
      {"2.4703282292062328e-324", 5e-324},
      {"2e-324", 0.0},
      {"3e-324", 5e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1.7976931348623159e308", INFINITY},
      {"0e999999999999", 0.0},
      {"1e99999999999999999999", INFINITY},
      {"-1e-99999999999999999999", -0.0},
  };
  for (const auto& c : cases) {
    Value v = Decode(c.text);
    ASSERT_TRUE(v.IsFloat()) << c.text;
    EXPECT_EQ(v.AsFloat(), c.want) << c.text;
    EXPECT_EQ(std::signbit(v.AsFloat()), std::signbit(c.want)) << c.text;
  }
}

// The digit runs of numbers are scanned eight bytes at a time: a run of every length up to
// past two words ends at the first byte that is no digit, whichever place in a word it takes,
// including the bytes next to '0' and '9' and bytes whose low bits are a digit's.
TEST(DecodeTest, DigitRunsEndAtTheFirstOtherByte) {
  const std::string enders[] = {"/", ":", "x", "\x80", "\xb0", "\xb9", "\xf9", "\x10", "]"};
  for (size_t n = 1; n <= 26; ++n) {
    std::string digits;
    for (size_t i = 0; i < n; ++i) digits += static_cast<char>('1' + i % 9);
    for (const std::string& whole : {digits, "-" + digits, "0." + digits, "7." + digits + "e1"}) {
      SCOPED_TRACE(whole);
      const Value v = Decode(whole);
      EXPECT_EQ(Compact(Decode("[" + whole + "]")), "[" + Compact(v) + "]");
      if (whole[0] != '0' && whole[1] != '.') {
        EXPECT_EQ(Compact(v), whole);
      }
      for (const std::string& e : enders) {
        EXPECT_EQ(ErrorOf(whole + e + "1"),
                  "pyjson: Extra data at char " + std::to_string(whole.size()))
            << static_cast<int>(static_cast<unsigned char>(e[0]));
      }
    }
  }
}

TEST(DecodeTest, Surrogates) {
  EXPECT_EQ(Decode(R"("\ud83d\ude00")").AsString(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(Decode(R"("\uD83D\uDE00")").AsString(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(Decode(R"("\ud83d")").AsString(), "\xef\xbf\xbd");
  EXPECT_EQ(Decode(R"("\ude00")").AsString(), "\xef\xbf\xbd");
  EXPECT_EQ(Decode(R"("\ud83d\u0041")").AsString(),
            "\xef\xbf\xbd"
            "A");
  EXPECT_EQ(Decode(R"("\ud83d\ud83d\ude00")").AsString(), "\xef\xbf\xbd\xf0\x9f\x98\x80");
  EXPECT_EQ(Decode(R"("\ud83dx")").AsString(), "\xef\xbf\xbdx");
  EXPECT_EQ(Decode(R"("\u00e9\u0000\u20ac")").AsString(), std::string("\xc3\xa9\0\xe2\x82\xac", 6));
}

std::string Nested(int lists, const std::string& inner) {
  return std::string(lists, '[') + inner + std::string(lists, ']');
}

TEST(DecodeTest, DepthLimit) {
  EXPECT_NO_THROW(Decode(Nested(1000, "1")));
  EXPECT_EQ(ErrorOf(Nested(1001, "1")), "pyjson: maximum recursion depth exceeded at char 1001");
  EXPECT_NO_THROW(Decode(Nested(1001, "")));
  EXPECT_EQ(ErrorOf(Nested(1002, "")), "pyjson: maximum recursion depth exceeded at char 1001");
  std::string objects;
  for (int i = 0; i < 1000; ++i) objects += "{\"k\":";
  EXPECT_NO_THROW(Decode(objects + "1" + std::string(1000, '}')));
  EXPECT_EQ(ErrorOf(objects + "{\"k\":1}" + std::string(1000, '}')),
            "pyjson: maximum recursion depth exceeded at char 5005");
  // Deep input far beyond the limit fails cleanly instead of exhausting the stack.
  EXPECT_EQ(ErrorOf(std::string(1000000, '[')),
            "pyjson: maximum recursion depth exceeded at char 1001");
}

TEST(DecodeTest, RepeatedKeyKeepsFirstPlaceTakesLastValue) {
  Value v = Decode(R"({"a":1,"b":2,"a":3})");
  EXPECT_EQ(v.AsObject()->Keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(v.AsObject()->Get("a")->AsInt(), 3);
  // The same in a large object, where duplicates are found through a map, and with nested
  // objects whose members share the parser's scratch stack.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) {
    text += "\"k" + std::to_string(i) + "\":{\"k" + std::to_string(i) + "\":" + std::to_string(i) +
            ",\"x\":[{\"k0\":0}]},";
  }
  text += "\"k3\":\"last\",\"k39\":null,\"k0\":{}}";
  Value big = Decode(text);
  const Object& o = *big.AsObject();
  ASSERT_EQ(o.Len(), 40u);
  EXPECT_TRUE(o.HasIndex());
  EXPECT_EQ(o.entries()[3].key, "k3");
  EXPECT_EQ(o.entries()[3].value.AsString(), "last");
  EXPECT_TRUE(o.entries()[39].value.IsNull());
  EXPECT_EQ(o.entries()[0].value.AsObject()->Len(), 0u);
  const Object& k5 = *o.Get("k5")->AsObject();
  EXPECT_EQ(k5.Keys(), (std::vector<std::string>{"k5", "x"}));
  EXPECT_FALSE(k5.HasIndex());
  EXPECT_EQ(Compact(*o.Find("k7")), R"({"k7":7,"x":[{"k0":0}]})");
}

TEST(DecodeTest, SeventeenMembersGetAnIndex) {
  std::string text = "{";
  for (int i = 0; i < 17; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  Value v17 = Decode(text + "}");
  EXPECT_TRUE(v17.AsObject()->HasIndex());
  EXPECT_EQ(v17.AsObject()->Find("16"), &v17.AsObject()->entries()[16].value);
  Value v16 = Decode(text + ",\"0\":1}");  // a repeat does not count as a member
  EXPECT_EQ(v16.AsObject()->Len(), 17u);
  EXPECT_EQ(Decode(R"({"0":0,"1":0})").AsObject()->HasIndex(), false);
}

}  // namespace
}  // namespace pyjson
