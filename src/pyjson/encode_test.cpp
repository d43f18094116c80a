#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pyjson/value.h"

namespace pyjson {
namespace {

TEST(EncodeTest, ThreeStyles) {
  auto inner = NewObject();
  inner->Set("z", 1).Set("y", NewList({1, 2.5, "x"}));
  auto o = NewObject();
  o->Set("b", inner).Set("a", nullptr);
  Value v(o);
  EXPECT_EQ(Answer(v), "{\"a\":null,\"b\":{\"y\":[1,2.5,\"x\"],\"z\":1}}\n");
  EXPECT_EQ(Dumps(v), R"({"b": {"z": 1, "y": [1, 2.5, "x"]}, "a": null})");
  EXPECT_EQ(Compact(v), R"({"b":{"z":1,"y":[1,2.5,"x"]},"a":null})");
  EXPECT_EQ(o->MarshalJSON(), Compact(v));
  // Sorting writes from a copy: the object keeps its order.
  EXPECT_EQ(o->Keys(), (std::vector<std::string>{"b", "a"}));
  for (const Style* s : {&kStyleAnswer, &kStyleSpaced, &kStyleCompact}) {
    std::string nl = s->final_line ? "\n" : "";
    EXPECT_EQ(EncodeWith(Value(NewObject()), *s), "{}" + nl);
    EXPECT_EQ(EncodeWith(Value(NewList()), *s), "[]" + nl);
  }
}

TEST(EncodeTest, SortsKeysAsUnsignedBytes) {
  auto o = NewObject();
  for (const char* k : {"\xc3\xa9", "aa", "B", "~", "a", "A", ""}) o->Set(k, 0);
  EXPECT_EQ(Answer(Value(o)), "{\"\":0,\"A\":0,\"B\":0,\"a\":0,\"aa\":0,\"~\":0,\"\\u00e9\":0}\n");
}

TEST(EncodeTest, Scalars) {
  EXPECT_EQ(Compact(Value()), "null");
  EXPECT_EQ(Compact(Value(true)), "true");
  EXPECT_EQ(Compact(Value(false)), "false");
  EXPECT_EQ(Compact(Value(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(Compact(Value(INT64_MAX)), "9223372036854775807");
  EXPECT_EQ(Compact(Value::FromBigInt(BigInt("-123456789012345678901234567890"))),
            "-123456789012345678901234567890");
  // Every digit count, around each power of ten.
  for (int64_t p = 1; p <= INT64_MAX / 10; p *= 10) {
    for (int64_t i : {p - 1, p, p + 1, -p, 9 * p + (p - 1)}) {
      EXPECT_EQ(Compact(Value(i)), std::to_string(i));
    }
  }
  EXPECT_EQ(Compact(Value(0)), "0");
  EXPECT_EQ(Compact(Value(std::numeric_limits<double>::quiet_NaN())), "NaN");
  EXPECT_EQ(Compact(Value(INFINITY)), "Infinity");
  EXPECT_EQ(Compact(Value(-INFINITY)), "-Infinity");
}

TEST(EncodeTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain / text ~", R"("plain / text ~")"},
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
      {"\xc3\xa9", R"("\u00e9")"},
      {"\xe2\x82\xac", R"("\u20ac")"},
      {"\xef\xbf\xbf", R"("\uffff")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
      {"\xff", R"("\ufffd")"},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},            // overlong
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},  // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // truncated
      {"\xe2\x82"
       "A",
       R"("\ufffd\ufffdA")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf5\x80", R"("\ufffd\ufffd")"},
      {"\x80\xc3\xa9", R"("\ufffd\u00e9")"},
  };
  for (const auto& c : cases) {
    std::string dst = "prefix";
    AppendString(dst, c.in);
    EXPECT_EQ(dst, "prefix" + c.out) << c.out;
  }
}

TEST(EncodeTest, Repr) {
  struct Case {
    double f;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.00015, "0.00015"},
      {1.5e-5, "1.5e-05"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {123456789.125, "123456789.125"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {-2.5e100, "-2.5e+100"},
      {1e22, "1e+22"},
      {999999999999999.9, "999999999999999.9"},
      {1234567890123456.8, "1234567890123456.8"},
      {-0.001, "-0.001"},
      {1.2345678e-06, "1.2345678e-06"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Repr(c.f), c.text);
    std::string dst = "x";
    EXPECT_EQ(AppendFloat(dst, c.f), std::string("x") + c.text);
  }
}

TEST(EncodeTest, ValueOutsideTheModelFailsWholeEncoding) {
  auto o = NewObject();
  o->Set("ok", 1).Set("bad", NewList({Value(1), Value(ListPtr())}));
  try {
    std::string text = Answer(Value(o));
    ADD_FAILURE() << "encoded: " << text;
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "pyjson: cannot encode pyjson::ListPtr(nullptr)");
  }
  EXPECT_THROW(Compact(Value(ObjectPtr())), Error);
  try {
    Dumps(Value(NewList({Value(ObjectPtr())})));
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "pyjson: cannot encode pyjson::ObjectPtr(nullptr)");
  }
}

TEST(EncodeTest, RoundTripThroughDecode) {
  const char* text = R"({"s":"\u00e9\ud83d\ude00\u0000","n":[0,-1,1.5,-0.0,1e+16,NaN,-Infinity],)"
                     R"("b":123456789012345678901234567890,"o":{"x":{}},"e":[]})";
  EXPECT_EQ(Compact(Decode(text)), text);
}

}  // namespace
}  // namespace pyjson
