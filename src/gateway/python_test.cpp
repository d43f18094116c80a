// The number conversions against python3: int() with signs, underscores, Unicode digits and
// the 4300-digit limit, float() of nan and inf spellings, format(x, "g") of numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "gateway/test_util.h"
#include "gateway/values.h"
#include "pycompat/pycompat.h"
#include "tools/pytext/python_oracle.h"

namespace gateway {
namespace {

// The "ValueError: " prefix makes a refusal read like the script's error lines, which are the
// exception's type name, a colon and its message.
std::string Outcome(const std::function<std::string()>& f) {
  return testing::Outcome(f, "ValueError: ");
}

// Each input line is the hex of a mode, a space and a JSON text. The split is at the first space,
// so a value such as " 42 " keeps its own spaces. An exception inside the try also writes a line,
// which keeps results in step with inputs, but json.loads runs before it, so a text that is not
// valid JSON would end the script.
constexpr const char* kScript = R"PY(
import json, sys
LIMIT = "; use sys.set_int_max_str_digits() to increase the limit"
src, dst = sys.argv[1:3]
with open(src) as f, open(dst, "w") as out:
    for line in f:
        mode, _, data = bytes.fromhex(line.strip()).partition(b" ")
        mode = mode.decode()
        v = json.loads(data)
        try:
            if mode == "subscript":
                r = json.dumps(v["name"], separators=(",", ":"))
            elif mode == "get":
                r = json.dumps(v.get("name"), separators=(",", ":"))
            elif mode == "iterate":
                r = json.dumps(list(v), separators=(",", ":"))
            elif mode == "items":
                r = json.dumps(dict((v or {}).items()), separators=(",", ":"))
            elif mode == "int":
                r = str(int(v))
            elif mode == "float":
                r = repr(float(v))
            else:
                r = format(v, "g")
        except Exception as e:
            r = "%s: %s" % (type(e).__name__, str(e).replace(LIMIT, ""))
        out.write(r.encode("utf-8").hex() + "\n")
)PY";

TEST(PythonOracle, Conversions) {
  std::optional<std::string> python = tools::testing::Python();
  if (!python) GTEST_SKIP() << "python3 not found";
  std::vector<std::string> values = {
      "\" 42 \"", "\"+7\"", "\"-0\"", "\"1_000\"", "\"1__0\"", "\"_1\"", "\"\\u0663\\u0664\"",
      "\"\\uff11\\uff12\"", "\"4.5\"", "\"\"", "\"nan\"", "\"-NaN\"", "\"inf\"", "\"-Infinity\"",
      "\"iNf\"", "\"1e3\"", "\"1e400\"", "\"-1e-400\"", "\".5\"", "\"5.\"", "\"x\"", "true", "false",
      "0", "-17", "2.9", "-2.9", "1e20", "0.1", "1234567", "1e-5", "100000", "123456789012345678901234567890",
      "null", "[1]", "{}", "-0.0", "1e300", "5e-324"};
  // 4300 digits is the longest text int() takes by default, and 4301 is one too many, with or
  // without a sign.
  values.push_back("\"" + std::string(4300, '7') + "\"");
  values.push_back("\"" + std::string(4301, '7') + "\"");
  values.push_back("\"-" + std::string(4301, '7') + "\"");
  // This is 10 to the power 399 as a bare integer. int() keeps it exactly, while float() and
  // format() overflow because it is beyond the range of a double.
  values.push_back("1" + std::string(399, '0'));
  std::mt19937 rng(114);
  for (int i = 0; i < 300; ++i) {
    // The whole part spans -2147483648 to 2147483647 and the exponent -20 to 19. Draws of
    // 2147483653, 7 and 25 give "5.7e5".
    values.push_back(std::to_string(static_cast<int64_t>(rng()) - (1LL << 31)) + "." +
                     std::to_string(rng() % 1000) + "e" + std::to_string(static_cast<int>(rng() % 40) - 20));
  }
  // Inputs are grouped by mode and then by value, so the answer for value i in mode number m,
  // counted from 0, is at m * values.size() + i.
  std::vector<std::string> input;
  for (const char* mode : {"int", "float", "format"}) {
    for (const auto& v : values) input.push_back(std::string(mode) + " " + v);
  }
  auto want = tools::testing::RunPython(*python, kScript, input);
  // The loop below indexes three blocks of results without further checks, so a failed run or a
  // short answer has to stop the test here.
  ASSERT_TRUE(want && want->size() == input.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const pyjson::Value v = pyjson::Decode(values[i]);
    EXPECT_EQ(Outcome([&] { return pyjson::Compact(PyInt(v)); }), (*want)[i]) << "int " << values[i].substr(0, 60);
    EXPECT_EQ(Outcome([&] { return pycompat::FloatStr(PyFloat(v)); }), (*want)[values.size() + i])
        << "float " << values[i].substr(0, 60);
    const std::string& wf = (*want)[2 * values.size() + i];
    // format() of a text is Python's ValueError; of a list, dict or None its TypeError.
    EXPECT_EQ(Outcome([&] { return FormatG(v); }), wf) << "format " << values[i].substr(0, 60);
  }
}

TEST(PythonOracle, MalformedValueTexts) {
  std::optional<std::string> python = tools::testing::Python();
  if (!python) GTEST_SKIP() << "python3 not found";
  const std::vector<std::string> values = {
      "null", "true", "5", "1.5", "\"ab\"", "[1]", "[]", "{}", R"({"name": 1})", R"({"x": [1]})",
      "123456789012345678901234567890"};
  // These words must match the script's branches, since an unknown mode falls through to its
  // format() branch.
  const char* modes[] = {"subscript", "get", "iterate", "items"};
  std::vector<std::string> input;
  for (const char* mode : modes) {
    for (const auto& v : values) input.push_back(std::string(mode) + " " + v);
  }
  auto want = tools::testing::RunPython(*python, kScript, input);
  ASSERT_TRUE(want && want->size() == input.size());
  // k runs through the answers in the order the inputs were pushed, so both pairs of loops must
  // nest mode outside value.
  size_t k = 0;
  for (const char* mode : modes) {
    for (const auto& text : values) {
      const pyjson::Value v = pyjson::Decode(text);
      const std::string m = mode;
      const std::string got = Outcome([&] {
        if (m == "subscript") return pyjson::Compact(Subscript(v, "name"));
        if (m == "get") return pyjson::Compact(GetAny(v, "name"));
        // Python's list() gives the keys of a dict and the characters of a str, so "ab" becomes
        // ["a","b"], while a number or null raises TypeError.
        if (m == "iterate") return pyjson::Compact(Value(Iterate(v)));
        // The script applies items() to (v or {}), so null and [] give {} like an empty object,
        // while [1] and true raise AttributeError.
        return pyjson::Compact(Value(Pairs(v)));
      });
      EXPECT_EQ(got, (*want)[k++]) << mode << " " << text;
    }
  }
}

}  // namespace
}  // namespace gateway
