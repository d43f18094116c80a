/*
 * Checks the value rules with tables of literal inputs and expected results, then compares the
 * quoted form and the case folding with a Python interpreter. The tables pin chosen edge cases
 * such as number kinds, quoting, invalid bytes and times before 1970. The last test draws random
 * texts, sends them through Python in one run and matches its output line by line. The tests share
 * small helpers and constants but no changing state, so they can run in any order.
 */
#include "acquisition/pyv/pyv.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tools/pytext/python_oracle.h"

namespace acquisition::pyv {
namespace {

Value J(std::string_view text) { return pyjson::Decode(text); }
// Takes the digits as text because values such as 9223372036854775808 do not fit a signed 64-bit
// literal.
Value Big(const char* digits) { return Value::FromBigInt(pyjson::BigInt(digits)); }
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(PyvTest, Readers) {
  auto o = J(R"({"n": null, "s": "x", "five": 5, "l": [1], "o": {"a": 1}})").AsObject();
  // Presence decides, not the value: the key exists and holds null, so the default 7 is not used.
  EXPECT_TRUE(GetOr(o, "n", 7).IsNull());
  EXPECT_EQ(GetOr(o, "missing", 7).AsInt(), 7);
  EXPECT_EQ(GetOr(nullptr, "n", 7).AsInt(), 7);
  for (const char* key : {"n", "s", "l", "missing"}) EXPECT_EQ(GetObj(o, key), nullptr) << key;
  EXPECT_EQ(GetObj(nullptr, "o"), nullptr);
  EXPECT_EQ(GetObj(o, "o")->Len(), 1u);
  EXPECT_TRUE(GetList(o, "missing").empty());
  EXPECT_TRUE(GetList(o, "s").empty());
  EXPECT_EQ(GetList(o, "l").size(), 1u);
  // The member is the number 5; turning it into "5" would hide a member of the wrong kind.
  EXPECT_EQ(GetStr(o, "five"), "");
  EXPECT_EQ(GetStr(o, "s"), "x");
  EXPECT_EQ(GetStr(nullptr, "s"), "");
}

TEST(PyvTest, BuildAndMerge) {
  // The second "a" overwrites 1 with 3 but stays in front of "b", and the last "c" has no value,
  // so it is dropped.
  EXPECT_EQ(pyjson::Compact(O({"a", 1, "b", 2, "a", 3, "c"})), R"({"a":3,"b":2})");
  auto a = J(R"({"a": 1, "b": 2})").AsObject();
  auto c = J(R"({"b": 3, "c": 4})").AsObject();
  // The null in the middle is skipped. "b" takes 3 from the later object and keeps its second
  // place, and "c" is added at the end.
  EXPECT_EQ(pyjson::Compact(Merge({a.get(), nullptr, c.get()})), R"({"a":1,"b":3,"c":4})");
  EXPECT_EQ(pyjson::Compact(a), R"({"a":1,"b":2})") << "Merge leaves its arguments alone";
  // Source and destination are the same object here, so Update must cope with writing to the
  // object it reads from.
  Update(*a, *a);
  EXPECT_EQ(pyjson::Compact(a), R"({"a":1,"b":2})");
}

TEST(PyvTest, TruthEqualityAndInt64) {
  // NaN is not zero, so it counts as true although it equals nothing, not even itself.
  EXPECT_TRUE(Truthy(kNaN));
  for (const char* f : {"0.0", "-0.0", "\"\"", "[]", "{}", "null", "false", "0"}) {
    EXPECT_FALSE(Truthy(J(f))) << f;
  }
  EXPECT_FALSE(Truthy(Value::FromBigInt(pyjson::BigInt(0))));

  struct Case {
    Value a, b;
    bool equal;
  };
  // The pair 9007199254740993 and 9007199254740992.0 guards exact comparison: the integer is 2^53
  // + 1, which a double cannot hold, so converting it first would round it to the other value and
  // wrongly report equality.
  const Case cases[] = {
      {true, 1, true},
      {1, 1.0, true},
      {false, 0.0, true},
      {J("[1, 2]"), J("[1.0, 2]"), true},
      {"1", 1, false},
      {nullptr, 0, false},
      {nullptr, nullptr, true},
      {kNaN, kNaN, false},
      {kInf, Big("100000000000000000000000"), false},
      {kInf, kInf, true},
      {-kInf, kInf, false},
      {Big("9007199254740993"), 9007199254740992.0, false},
      {J(R"({"a": 1, "b": [true]})"), J(R"({"b": [1], "a": 1.0})"), true},
      {J(R"({"a": 1})"), J(R"({"a": 1, "b": 2})"), false},
      {"ab", "ab", true},
      {J("[]"), J("{}"), false},
  };
  // Both orders are tried because a rule that branches on the kind of the left value could give
  // another answer when the sides are swapped.
  for (const auto& c : cases) {
    EXPECT_EQ(Equal(c.a, c.b), c.equal) << Repr(c.a) << " vs " << Repr(c.b);
    EXPECT_EQ(Equal(c.b, c.a), c.equal) << Repr(c.b) << " vs " << Repr(c.a);
  }

  EXPECT_FALSE(Int64(true));
  EXPECT_FALSE(Int64(5.0));
  // The lower bound -2^63 still fits; the next check uses 2^63, one more than the largest 64-bit
  // value.
  EXPECT_EQ(Int64(Big("-9223372036854775808")), std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(Int64(Big("9223372036854775808")));
  EXPECT_EQ(Int64(42), 42);
}

TEST(PyvTest, ReprAndFormat04X) {
  struct Case {
    Value v;
    const char* repr;
  };
  // The quote is single unless the text holds a single quote and no double one; with both, the
  // single one is escaped. Unprintable characters take the shortest escape that fits, two, four or
  // eight digits, while a printable é stays as it is.
  const Case cases[] = {
      {2.0, "2.0"},
      {1e16, "1e+16"},
      {0.0001, "0.0001"},
      {0.000015, "1.5e-05"},
      {kNaN, "nan"},
      {-kInf, "-inf"},
      {J(R"([true, null, "ab"])"), "[True, None, 'ab']"},
      {J(R"({"a": 1})"), "{'a': 1}"},
      {"it's", "\"it's\""},
      {"a'b\"c", "'a\\'b\"c'"},
      {"\t\x01\xc2\xa0\xe2\x80\x8b\xf3\xa0\x80\x81\xc3\xa9",
       "'\\t\\x01\\xa0\\u200b\\U000e0001\xc3\xa9'"},
      {"a\xff", "'a\xef\xbf\xbd'"},
      {Big("-123456789012345678901234567890"), "-123456789012345678901234567890"},
  };
  for (const auto& c : cases) EXPECT_EQ(Repr(c.v), c.repr);

  // 26 is 1A in hexadecimal and is padded to 001A; the sign stands outside the four digits, and
  // 65536 needs five, which are not cut. The smallest 64-bit integer has no positive counterpart
  // in its type, so its digits cannot come from plain negation.
  const Case hex[] = {{26, "001A"},   {-26, "-001A"},   {65536, "10000"}, {true, "0001"},
                      {false, "0000"}, {2.0, "2.0"},    {"x1", "x1"},     {nullptr, "None"},
                      {std::numeric_limits<int64_t>::min(), "-8000000000000000"}};
  for (const auto& c : hex) EXPECT_EQ(Format04X(c.v), c.repr);
}

TEST(PyvTest, CasefoldAndTime) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The literal for "Straße" is split because a hexadecimal escape would swallow the following "e"
  // as another digit. The folded text may be longer than the input, as ß becomes "ss", and
  // Cherokee small letters fold to the capitals, not the other way round.
  const Case cases[] = {
      {"ABC", "abc"},
      {"Stra\xc3\x9f" "e", "strasse"},
      {"\xce\xa3", "\xcf\x83"},            // capital sigma
      {"\xcf\x82", "\xcf\x83"},            // final sigma
      {"\xc4\xb0", "i\xcc\x87"},           // U+0130
      {"\xef\xac\x81", "fi"},              // U+FB01
      {"\xea\xad\xb0", "\xe1\x8e\xa0"},    // U+AB70 -> U+13A0
      {"\xe1\x8f\xb8", "\xe1\x8f\xb0"},    // U+13F8 -> U+13F0
      {"\xe1\x8e\xa0", "\xe1\x8e\xa0"},    // U+13A0 stays
      {"\xc2\xb5", "\xce\xbc"},            // micro sign
      {"A\xff", "a\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(Casefold(c.in), c.out) << c.in;

  using namespace std::chrono;
  const sys_time<milliseconds> t =
      sys_days(year(2024) / 3 / 5) + hours(13) + minutes(7) + seconds(9) + milliseconds(999);
  EXPECT_EQ(ISOSeconds(t), "2024-03-05T13:07:09+00:00");
  // One millisecond before 1970 must round down to 23:59:59; cutting towards zero would give
  // 1970-01-01T00:00:00.
  EXPECT_EQ(ISOSeconds(system_clock::time_point(milliseconds(-1))), "1969-12-31T23:59:59+00:00");
}

// Python's repr and str.casefold decide on random texts (Debian's python3 has Unicode 14, so
// code points new in 15.0 are left out of the alphabet).
TEST(PyvTest, ReprAndCasefoldAgreeWithPython) {
  const auto python = tools::testing::Python();
  if (!python) GTEST_SKIP() << "python3 not found";
  // The fixed seed gives the same texts on every run, so a mismatch can be reproduced.
  std::mt19937 rng(61850);
  const std::vector<char32_t> alphabet = {
      'a', 'Z', '\'', '"', '\\', '\n', '\t', 0x7F, 0x85, 0xA0, 0xAD, 0xDF, 0x130, 0x149, 0x17F,
      0x345, 0x390, 0x3A3, 0x3C2, 0x587, 0x1C80, 0x1E9E, 0x1F80, 0x1FBC, 0x200B, 0x2028, 0x13A0,
      0x13F8, 0xAB70, 0xFB00, 0xFB13, 0xFEFF, 0xE000, 0x10400, 0x1D400, 0xE0001, 0x1F600, 0x24B6,
      0x2C00, 0x10C80, 0x118A0, 0x1E900, 0xFF21, 0x0041, 0x00C0, 0x0410, 0x0531};
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) {
    std::string s;
    // The length runs from 0 to 7, so empty texts can occur too.
    const int len = static_cast<int>(rng() % 8);
    for (int k = 0; k < len; ++k) pyjson::AppendUTF8(s, alphabet[rng() % alphabet.size()]);
    texts.push_back(s);
  }
  // The script reads one hexadecimal line per text, which keeps a newline inside a text from
  // splitting it, and writes two lines back: the quoted form, then the folded form. Text 3
  // therefore has its results at 6 and 7.
  const auto lines = tools::testing::RunPython(*python, R"PY(
import sys
with open(sys.argv[1]) as src, open(sys.argv[2], "w") as out:
    for line in src:
        t = bytes.fromhex(line.strip()).decode("utf-8")
        out.write(repr(t).encode("utf-8").hex() + "\n")
        out.write(t.casefold().encode("utf-8").hex() + "\n")
)PY", texts);
  ASSERT_TRUE(lines);
  // Stops the test on a short answer, before the loop below would index past the end.
  ASSERT_EQ(lines->size(), texts.size() * 2);
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(Repr(texts[i]), (*lines)[2 * i]) << Repr(texts[i]);
    EXPECT_EQ(Casefold(texts[i]), (*lines)[2 * i + 1]) << Repr(texts[i]);
  }
}

}  // namespace
}  // namespace acquisition::pyv
