// The value rules against python3 (Debian's, Unicode 14) on generated inputs: repr, int(),
// float(), '%g', str.capitalize, str.isspace and str.isprintable. Code points that Python's
// tables do not know yet are left out of the comparison.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pycompat/pycompat.h"
#include "pyjson/value.h"
#include "tools/pytext/python_oracle.h"
#include "tools/pytext/pytext.h"

namespace tools::pytext {
namespace {

// Each item is a mode, a space and the data. "classes" answers four characters per code point:
// white space, printable, unassigned and a blank. "SKIP" marks texts with code points unassigned
// in Python's tables. For "cap" it also marks those where simple case mappings do not suffice:
// mappings that change the length, the capital sigma, whose lower case depends on its position,
// and a first character whose title case differs from its upper case. The tail of the digit limit
// message is cut off because ParseInt does not write it.
constexpr const char* kScript = R"PY(
import sys, unicodedata
src, dst = sys.argv[1:3]
LIMIT = "; use sys.set_int_max_str_digits() to increase the limit"
def known(t):
    return all(unicodedata.category(c) != "Cn" for c in t)
with open(src) as f, open(dst, "w") as out:
    for line in f:
        mode, _, data = bytes.fromhex(line.strip()).partition(b" ")
        mode = mode.decode()
        if mode == "g":
            r = "%g" % float.fromhex(data.decode())
        elif mode == "classes":
            lo, hi = map(int, data.split())
            r = "".join("%d%d%d " % (c.isspace(), c.isprintable(), unicodedata.category(c) == "Cn")
                        for c in map(chr, range(lo, hi)))
        else:
            t = data.decode("utf-8")
            if not known(t):
                r = "SKIP"
            elif mode == "repr":
                r = repr(t)
            elif mode == "cap":
                simple = all(len(c.lower()) == 1 and len(c.upper()) == 1 for c in t)
                if not simple or "\u03a3" in t or (t and t[0].title() != t[0].upper()):
                    r = "SKIP"
                else:
                    r = t.capitalize()
            else:
                try:
                    r = str(int(t)) if mode == "int" else repr(float(t))
                except ValueError as e:
                    r = "ERR " + str(e).replace(LIMIT, "")
        out.write(r.encode("utf-8", "surrogatepass").hex() + "\n")
)PY";

// Draws random texts from one seeded engine. Every draw advances it, so an added or removed call
// changes all later texts of that test.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  // The upper bound is inclusive, hence n - 1; n must be at least 1, as 0 would wrap round to the
  // largest size_t.
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string Pick(const std::vector<std::string>& pieces, size_t max_len) {
    std::string out;
    // The count, from 0 to max_len, is drawn once before the loop, so the empty text occurs too.
    for (size_t n = Below(max_len + 1); n > 0; --n) out += pieces[Below(pieces.size())];
    return out;
  }

  // A random code point of the planes in use, as UTF-8 (no surrogates).
  std::string AnyChar() {
    char32_t c;
    do {
      // One draw in four covers the first three planes, the others only the code points below
      // 0x3000, where the scripts are denser. Surrogates are drawn again because UTF-8 cannot hold
      // them and the script decodes strictly.
      c = static_cast<char32_t>(Below(4) == 0 ? Below(0x30000) : Below(0x3000));
    } while (c >= 0xD800 && c <= 0xDFFF);
    std::string out;
    pyjson::AppendUTF8(out, c);
    return out;
  }

 private:
  std::mt19937 rng_;
};

// Every piece must be complete UTF-8, or the script would stop at its decoding. Next to digits of
// several scripts there are near misses, such as the superscript two, which is no decimal digit,
// and U+001C, which the number readers do not strip.
const std::vector<std::string> kNumberPieces = {
    "0", "1", "5", "9", "_", "+", "-", ".", "e", "E", " ", "\t", "\n", "\x0b", "\x1c",
    "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8", "\xD9\xA3", "\xEF\xBC\x99", "\xE0\xA5\xAA",
    "\xF0\x9D\x9F\x8E", "inf", "nan", "Infinity", "x", "a", "\xC2\xB2", "\xC3\xA9"};

// Gives an empty list when there is no python3 or the run failed, so callers must check the size
// before they index the answers.
std::vector<std::string> RunOrSkip(const std::vector<std::string>& input) {
  std::optional<std::string> python = testing::Python();
  if (!python) return {};
  auto out = testing::RunPython(*python, kScript, input);
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
  // void.
  EXPECT_TRUE(out && out->size() == input.size()) << "python3 run failed";
  return out ? *out : std::vector<std::string>{};
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the helper and the test would go on.
#define REQUIRE_PYTHON()                 \
  if (!testing::Python()) {              \
    GTEST_SKIP() << "python3 not found"; \
  }

// The callable returns finished text here, so each caller picks the number format that matches
// Python's. "ERR " is also the script's prefix.
template <typename F>
std::string Outcome(F&& f) {
  try {
    return f();
  } catch (const ValueError& e) {
    return "ERR " + e.Text();
  }
}

TEST(PythonOracle, IntAndFloatReaders) {
  REQUIRE_PYTHON();
  Gen gen(29);
  std::vector<std::string> texts = {"4300digits", "4301digits"};
  // Overwrites the two labels with texts at the digit limit and one digit over it.
  texts[0] = std::string(4300, '3');
  texts[1] = std::string(4301, '3');
  // 1 + 4299 = 4300 digits: the underscore does not count towards the limit, so this is still
  // read.
  texts.push_back("1_" + std::string(4299, '3'));
  // Fails in both readers with a quoted form longer than 200 characters, which the integer message
  // cuts and the float message keeps whole.
  texts.push_back(std::string(250, '9') + "x");
  for (int i = 0; i < 3000; ++i) texts.push_back(gen.Pick(kNumberPieces, 8));
  std::vector<std::string> input;
  // All integer items come first, so text i has its answers at i and at texts.size() + i.
  for (const auto& t : texts) input.push_back("int " + t);
  for (const auto& t : texts) input.push_back("float " + t);
  std::vector<std::string> want = RunOrSkip(input);
  ASSERT_EQ(want.size(), input.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    std::string got_int = Outcome([&] { return Repr(ParseInt(t)); });
    if (want[i] != "SKIP") {
      EXPECT_EQ(got_int, want[i]) << "int(" << testing::Hex(t) << ")";
    }
    // Comparing texts lets NaN match NaN and tells -0.0 from 0.0, which comparing doubles would
    // not.
    std::string got_float = Outcome([&] { return pycompat::FloatStr(ParseFloat(t)); });
    const std::string& wf = want[texts.size() + i];
    if (wf != "SKIP") {
      EXPECT_EQ(got_float, wf) << "float(" << testing::Hex(t) << ")";
    }
  }
}

TEST(PythonOracle, ReprAndCapitalize) {
  REQUIRE_PYTHON();
  Gen gen(105);
  const std::vector<std::string> pieces = {
      "a", "Z", "'", "\"", "\\", " ", "\t", "\n", "\r", "\x01", "\x1f", "\x7f", "\xC2\x85",
      "\xC2\xA0", "\xC3\xA9", "\xC3\x89", "\xC3\x9F", "\xE2\x80\xA8", "\xE4\xB8\xAD",
      "\xF0\x9F\x98\x80", "\xC2\xAD", "\xEF\xBF\xBD", "\xCE\xA3", "\xC7\x86", "\xC4\xB0",
      "\xCF\xB4", "\xE2\x84\xAA", "\xF3\xA0\x80\x81", "\xEE\x80\x80"};
  std::vector<std::string> texts;
  for (int i = 0; i < 2000; ++i) texts.push_back(gen.Pick(pieces, 6));
  // Three characters from anywhere in the drawn planes; many of these texts hold an unassigned
  // code point and come back as "SKIP".
  for (int i = 0; i < 2000; ++i) texts.push_back(gen.AnyChar() + gen.AnyChar() + gen.AnyChar());
  std::vector<std::string> input;
  for (const auto& t : texts) input.push_back("repr " + t);
  for (const auto& t : texts) input.push_back("cap " + t);
  std::vector<std::string> want = RunOrSkip(input);
  ASSERT_EQ(want.size(), input.size());
  size_t compared = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (want[i] != "SKIP") {
      EXPECT_EQ(ReprString(texts[i]), want[i]) << testing::Hex(texts[i]);
      ++compared;
    }
    const std::string& wc = want[texts.size() + i];
    if (wc != "SKIP") {
      EXPECT_EQ(Capitalize(texts[i]), wc) << testing::Hex(texts[i]);
    }
  }
  // Guards against a test that passes by skipping: of 4000 texts more than 2000 must really have
  // been compared.
  EXPECT_GT(compared, texts.size() / 2);
}

TEST(PythonOracle, FormatG) {
  REQUIRE_PYTHON();
  std::mt19937_64 rng(6);
  // Several values sit where rounding to six digits changes the form: 999999.5 rounds up to 1e+06
  // and 9999995 to 1e+07.
  std::vector<double> xs = {0.0, -0.0, 1e6, 999999.5, 9999995, 0.0001, 0.00001, 123456789,
                            5e-324, 1.7976931348623157e308, 0.5, 2.5e-5, 1e-5, 99999.95};
  for (int i = 0; i < 3000; ++i) {
    uint64_t bits = rng();
    double d;
    // Copies the bits, so that doubles of every size and sign occur, the very small ones included.
    std::memcpy(&d, &bits, sizeof d);
    // Skips both values of this round, not just the infinity or NaN.
    if (!std::isfinite(d)) continue;
    xs.push_back(d);
    // Random bits mostly give extreme exponents, so this adds everyday decimals: a whole number
    // from -1000000 to 999999 divided by a power of ten from 0 to 11.
    xs.push_back(static_cast<double>(static_cast<int64_t>(bits % 2000000) - 1000000) /
                 std::pow(10.0, static_cast<double>(bits % 12)));
  }
  std::vector<std::string> input;
  // The hexadecimal form carries the double exactly, so Python formats the same value and no
  // decimal rounding comes in between.
  for (double x : xs) input.push_back(fmt::format("g {:a}", x));
  std::vector<std::string> want = RunOrSkip(input);
  ASSERT_EQ(want.size(), input.size());
  for (size_t i = 0; i < xs.size(); ++i) EXPECT_EQ(FormatG(6, xs[i]), want[i]) << xs[i];
}

TEST(PythonOracle, SpaceAndPrintableOverAllCodePoints) {
  REQUIRE_PYTHON();
  std::vector<std::string> input;
  // Splits the 0x110000 code points into 17 blocks, one answer line for each.
  constexpr char32_t kStep = 0x10000;
  for (char32_t lo = 0; lo < 0x110000; lo += kStep) input.push_back(fmt::format("classes {} {}", static_cast<uint32_t>(lo), static_cast<uint32_t>(lo + kStep)));
  std::vector<std::string> want = RunOrSkip(input);
  ASSERT_EQ(want.size(), input.size());
  for (size_t block = 0; block < want.size(); ++block) {
    const std::string& w = want[block];
    // Four characters for each code point; the indexing below relies on this length.
    ASSERT_EQ(w.size(), kStep * 4);
    for (char32_t k = 0; k < kStep; ++k) {
      const char32_t c = static_cast<char32_t>(block) * kStep + k;
      // In block 0 the space, k = 32, has its answer at offset 128: "110 " for white space,
      // printable and not unassigned.
      const bool space = w[k * 4] == '1', printable = w[k * 4 + 1] == '1';
      const bool unknown = w[k * 4 + 2] == '1';
      EXPECT_EQ(IsSpace(c), space) << std::hex << static_cast<uint32_t>(c);
      // Tables newer than Python's may know the code point as printable, so only assigned ones are
      // compared; white space is compared for all.
      if (!unknown) {
        EXPECT_EQ(Printable(c), printable) << std::hex << static_cast<uint32_t>(c);
      }
    }
  }
}

}  // namespace
}  // namespace tools::pytext
