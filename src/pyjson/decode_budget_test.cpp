#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/test_peak.h"
#include "pyjson/measure.h"
#include "pyjson/value.h"

namespace pyjson {
namespace {

// n copies of item between open and close, separated by commas.
std::string Repeat(std::string_view open, std::string_view item, size_t n, std::string_view close) {
  std::string s(open);
  s.reserve(open.size() + n * (item.size() + 1) + close.size());
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += ',';
    s += item;
  }
  s += close;
  return s;
}

// An object of n members with distinct keys.
std::string ManyKeys(size_t n) {
  std::string s = "{";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += ',';
    s += "\"" + std::to_string(i) + "\":0";
  }
  return s + "}";
}

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// What a decode under the budget threw, or "ok".
std::string Outcome(std::string_view text, const Budget& budget) {
  try {
    Decode(text, budget);
  } catch (const BudgetError& e) {
    return std::string("budget: ") + e.what();
  } catch (const Error& e) {
    return e.what();
  }
  return "ok";
}

// The densest texts there are: the budget every caller gets by default must let each of them
// through at any length, so that it changes no result while it bounds the cost.
TEST(DecodeBudgetTest, InputBudgetAdmitsEveryShape) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      // Just past a power of two, where the parser's stacks hold the most room.
      {"one-digit numbers", Repeat("[", "0", 131'073, "]")},
      {"empty lists", Repeat("[", "[]", 131'073, "]")},
      {"empty objects", Repeat("[", "{}", 131'073, "]")},
      {"lists of one", Repeat("[", "[0]", 65'537, "]")},
      {"objects of one", Repeat("[", "{\"a\":0}", 65'537, "]")},
      {"distinct keys", ManyKeys(65'537)},
      {"short strings", Repeat("[", "\"\"", 131'073, "]")},
      {"long strings", Repeat("[", "\"" + std::string(16, 'x') + "\"", 65'537, "]")},
      {"escapes", "\"" + Repeat("", "\\ud83d\\ude00\\u0041\\n", 50'000, "") + "\""},
      {"big integers", Repeat("[", std::string(19, '9'), 65'537, "]")},
      {"deep nesting", Nested(1000)},
      {"one value", "0"},
      {"nothing inside", "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(c.text, Budget::ForInput(c.text.size())), "ok") << c.name;
    EXPECT_NO_THROW(Decode(c.text)) << c.name;
  }
}

struct HitCase {
  const char* name;
  std::string text;
  Budget budget;
  std::string error;   // the text before " at char", or "ok"
  size_t first, last;  // where the error may point
};

// A budget passed stops the decode where it was passed, inside a string or a number too, and
// says which budget it was.
TEST(DecodeBudgetTest, StopsWhereTheBudgetIsPassed) {
  const std::string a = std::string(10'000, 'a');
  const std::string escapes = Repeat("", "\\u00e9", 10'000, "");
  const std::string mixed = std::string(100, 'a') + "\\n" + std::string(10'000, 'b');
  const std::string bytes = "budget: pyjson: Decode budget exceeded: more than 4000 bytes built";
  const std::string mib = "budget: pyjson: Decode budget exceeded: more than 1048576 bytes built";
  const HitCase cases[] = {
      // The string's bytes are counted before they are copied: the error points inside it.
      {"long string", "[\"" + a + "\"]", Budget{UINT64_MAX, 4000, 1000}, bytes, 2, 4100},
      {"escaped string", "[\"" + escapes + "\"]", Budget{UINT64_MAX, 4000, 1000}, bytes, 2,
       escapes.size() + 1},
      {"plain run after an escape", "[\"" + mixed + "\"]", Budget{UINT64_MAX, 4000, 1000}, bytes,
       104, mixed.size() + 1},
      {"key", "{\"" + a + "\":0}", Budget{UINT64_MAX, 4000, 1000}, bytes, 2, 4100},
      // A big integer is counted before its digits are converted.
      {"big integer", "[1," + std::string(4000, '7') + "]", Budget{UINT64_MAX, 1000, 1000},
       "budget: pyjson: Decode budget exceeded: more than 1000 bytes built", 3, 3},
      {"many small values", Repeat("[", "0", 1000, "]"), Budget{100, UINT64_MAX, 1000},
       "budget: pyjson: Decode budget exceeded: more than 100 values", 197, 199},
      {"many small values, bytes", Repeat("[", "0", 100'000, "]"),
       Budget{UINT64_MAX, 1 << 20, 1000}, mib, 10'000, 60'000},
      {"many keys", ManyKeys(100'000), Budget{UINT64_MAX, 1 << 20, 1000}, mib, 10'000, 200'000},
      {"nested arrays", Repeat("[", "[[[0]]]", 100'000, "]"), Budget{UINT64_MAX, 1 << 20, 1000},
       mib, 10'000, 200'000},
      {"deep, thin", Nested(1000), Budget{UINT64_MAX, 10'000, 1000},
       "budget: pyjson: Decode budget exceeded: more than 10000 bytes built", 1, 1999},
      // Depth keeps the text it has always had.
      {"deep nesting", Nested(50), Budget{UINT64_MAX, UINT64_MAX, 10},
       "pyjson: maximum recursion depth exceeded", 11, 11},
      {"enough", Repeat("[", "{\"a\":[1,2.5,\"x\"]}", 100, "]"), Budget{1000, 1 << 20, 3}, "ok", 0,
       0},
  };
  for (const auto& c : cases) {
    const std::string got = Outcome(c.text, c.budget);
    if (c.error == "ok") {
      EXPECT_EQ(got, "ok") << c.name;
      continue;
    }
    const size_t at = got.rfind(" at char ");
    ASSERT_NE(at, std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.name << ": " << got;
    const size_t pos = std::stoul(got.substr(at + 9));
    EXPECT_GE(pos, c.first) << c.name << ": " << got;
    EXPECT_LE(pos, c.last) << c.name << ": " << got;
  }
}

// Under a budget that suffices the value is what the unbudgeted decode gives.
TEST(DecodeBudgetTest, ResultUnchangedUnderABudget) {
  const std::string text =
      R"({"a": [1, -2, 3.5, 1e400, NaN, "x\u00e9\ud83d\ude00", 123456789012345678901234567890],)"
      R"( "b": {"c": null, "c": true}, "long": ")" +
      std::string(100, 'z') + R"("})";
  EXPECT_EQ(Compact(Decode(text, Budget{100, 1 << 16, 5})), Compact(Decode(text)));
}

// What a decode really holds at its peak, per byte of text, stays under the stated multiple,
// for the densest shapes at a few MB (measured in a child).
TEST(DecodeBudgetTest, PeakGrowthStaysWithinTheInputMultiple) {
  constexpr size_t kTextBytes = 4 << 20;
  const struct {
    const char* name;
    std::string item;
  } cases[] = {{"one-digit numbers", "0"},
               {"empty lists", "[]"},
               {"empty objects", "{}"},
               {"objects of one", "{\"a\":0}"},
               {"strings", "\"" + std::string(30, 's') + "\""}};
  for (const auto& c : cases) {
    const std::string text = Repeat("[", c.item, kTextBytes / (c.item.size() + 1), "]");
    const base::testing::Outcome out = base::testing::InChild([&] {
      const Value v = Decode(text);
      return v.IsList() ? 'a' : 'b';
    });
    EXPECT_EQ(out.how, 'a') << c.name;
    // The budget's multiple, which the sanitizer's red zones and shadow stay within too.
    const long bound = static_cast<long>(Budget::kBytesPerInputByte * text.size() >> 20) + 16;
    EXPECT_LE(out.grown_mib, bound) << c.name;
    std::printf("%s: %zu bytes of text, peak +%ld MiB\n", c.name, text.size(), out.grown_mib);
    EXPECT_GE(out.grown_mib, 0) << c.name;
  }
}

// ---- Measures ---------------------------------------------------------------------------------

// A value of random shape: lists and objects of up to `width` parts (objects past the size at
// which the decoder indexes their keys), strings short and long, escaped and not (control
// characters, non-ASCII, characters above U+FFFF, bytes that are no UTF-8), numbers small and
// big.
Value RandomValue(std::mt19937& rng, int depth, int width) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const int kind = depth <= 0 ? pick(6) : pick(9);
  static const char* const kPieces[] = {"a",
                                        "xyz",
                                        "\"",
                                        "\\",
                                        "\n",
                                        "\x01",
                                        "\x7f",
                                        "\xc3\xa9",
                                        "\xe2\x82\xac",
                                        "\xf0\x9f\x98\x80",
                                        "\xff",
                                        "\xed\xa0\x80",
                                        "\xef\xbf\xbd",
                                        "0123456789abcdef"};
  switch (kind) {
    case 0:
      return Value();
    case 1:
      return Value(pick(2) == 0);
    case 2:
      return pick(2) ? Value(static_cast<int64_t>(rng())) : Value(1.5 * pick(1000));
    case 3: {
      std::string digits(static_cast<size_t>(18 + pick(25)), '9');
      digits[0] = static_cast<char>('1' + pick(9));
      return Decode(pick(2) ? digits : "-" + digits);
    }
    case 4:
    case 5: {
      std::string s;
      const int parts = pick(3) == 0 ? pick(40) : pick(4);
      for (int i = 0; i < parts; ++i) s += kPieces[pick(pick(2) ? 2 : 14)];
      return Value(s);
    }
    case 6:
    case 7: {
      auto o = NewObject();
      const int n = pick(width);
      for (int i = 0; i < n; ++i) {
        o->Set(std::string(kPieces[pick(14)]) + std::to_string(i),
               RandomValue(rng, depth - 1, width));
      }
      return Value(o);
    }
    default: {
      auto l = NewList();
      const int n = pick(width);
      for (int i = 0; i < n; ++i) l->push_back(RandomValue(rng, depth - 1, width));
      return Value(l);
    }
  }
}

// The decode of the value's text under a budget of exactly its measure passes; one byte, one
// value or one level less is refused.
void ExpectExact(const Value& v, const std::string& name) {
  const Measure m = Measure::Of(v);
  for (const Style* style : {&kStyleSpaced, &kStyleCompact}) {
    const std::string text = EncodeWith(v, *style);
    const Budget exact{m.Values(), m.Bytes(), m.Depth()};
    ASSERT_EQ(Outcome(text, exact), "ok") << name << ": " << text.substr(0, 200);
    EXPECT_TRUE(m.Within(exact)) << name;
    if (m.Bytes() > 0) {
      const Budget bytes{m.Values(), m.Bytes() - 1, m.Depth()};
      EXPECT_NE(Outcome(text, bytes).find("bytes built at char"), std::string::npos)
          << name << ": " << m.Bytes() << " bytes";
      EXPECT_FALSE(m.Within(bytes)) << name;
    }
    const Budget values{m.Values() - 1, m.Bytes(), m.Depth()};
    EXPECT_NE(Outcome(text, values).find("values at char"), std::string::npos) << name;
    EXPECT_FALSE(m.Within(values)) << name;
    if (m.Depth() > 0) {
      const Budget depth{m.Values(), m.Bytes(), m.Depth() - 1};
      EXPECT_NE(Outcome(text, depth).find("maximum recursion depth"), std::string::npos) << name;
      EXPECT_FALSE(m.Within(depth)) << name;
    }
  }
}

// A measure made from the value counts what the decoder counts for its text, to the byte: the
// densest shapes, the parser's stacks just past a doubling, the string scratch growing, and
// values of random shape.
TEST(DecodeBudgetTest, AMeasureCountsWhatTheDecodeOfTheTextBuilds) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"one-digit numbers", Repeat("[", "0", 1'025, "]")},
      {"empty objects", Repeat("[", "{}", 1'025, "]")},
      {"objects of one", Repeat("[", "{\"a\":0}", 513, "]")},
      {"distinct keys", ManyKeys(1'025)},
      {"long strings", Repeat("[", "\"" + std::string(16, 'x') + "\"", 257, "]")},
      {"escapes growing", Repeat("[", "\"\\n\"", 3, ",") +
                              Repeat("", "\"" + std::string(40, 'y') + "\\t\"", 2, ",") + "\"" +
                              std::string(100, 'z') + "\\u00e9\"," + "\"\\ud83d\\ude00" +
                              std::string(70, 'w') + "\"]"},
      {"escaped keys", "{\"\\u20ac" + std::string(20, 'k') + "\": {\"\\n" + std::string(80, 'j') +
                           "\": 1}, \"" + std::string(30, 'p') + "\": []}"},
      {"big integers", Repeat("[", std::string(19, '9'), 65, "]") + ""},
      {"integers at the edge", "[9223372036854775807, -9223372036854775808, 9223372036854775808]"},
      {"deep nesting", Nested(1000)},
      {"lists inside objects inside lists",
       "[" + Repeat("{\"a\": [", "1", 40, "]}") + ", " + Repeat("[", "{}", 20, "]") + "]"},
      {"one value", "0"},
      {"nothing inside", "[]"},
  };
  for (const auto& c : cases) ExpectExact(Decode(c.text), c.name);
  std::mt19937 rng(20261229);
  for (int i = 0; i < 200; ++i) ExpectExact(RandomValue(rng, 4, 20), "random " + std::to_string(i));
}

// A lazy list is measured from its source, as it is written, and stays unmade.
TEST(DecodeBudgetTest, ALazyListIsMeasuredWithoutMakingIt) {
  struct Source : ListSource {
    size_t Size() const override { return 40; }
    Value Item(size_t i) const override {
      auto o = NewObject();
      o->Set("name", "signal number " + std::to_string(i) + " of the table").Set("v", int64_t(i));
      return Value(o);
    }
  };
  auto lazy = std::make_shared<LazyList>(std::make_shared<Source>());
  const Value v = Value::Lazy(lazy);
  const Measure m = Measure::Of(v);
  EXPECT_NE(lazy->Pending(), nullptr);
  const Value made = Decode(Dumps(v));
  EXPECT_EQ(Measure::Of(made).Bytes(), m.Bytes());
  ExpectExact(made, "the lazy list's items");
}

}  // namespace
}  // namespace pyjson
