#include <gtest/gtest.h>

#include <string>

#include "base/test_peak.h"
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

}  // namespace
}  // namespace pyjson
