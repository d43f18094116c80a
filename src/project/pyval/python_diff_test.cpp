// Compares the printed form, the styled JSON text and the number conversions with Python 3,
// whose rules these are, on random values and texts.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "project/pyval/pyval.h"

namespace project::pyval {
namespace {

constexpr const char* kScript = R"PY(
import json, sys

src, dst = sys.argv[1:3]
with open(src) as f, open(dst, "w") as out:
    for line in f:
        mode, data = line.split(" ", 1)
        text = bytes.fromhex(data.strip()).decode("utf-8")
        if mode == "value":
            v = json.loads(text)
            res = [repr(v), json.dumps(v, indent=2), json.dumps(v, sort_keys=True)]
        else:
            try:
                res = [repr(float(text)) if mode == "float" else str(int(text))]
            except ValueError as e:
                res = ["ERR " + str(e)]
        for r in res:
            out.write(r.encode("utf-8").hex() + "\n")
)PY";

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

std::string Unhex(std::string_view s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  }
  return out;
}

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  std::string Text() {
    static const std::vector<std::string> kPieces = {"a",
                                                     "Z",
                                                     "'",
                                                     "\"",
                                                     "\\",
                                                     " ",
                                                     "\t",
                                                     "\n",
                                                     "\r",
                                                     "\x01",
                                                     "\x7f",
                                                     "\xC2\x85",
                                                     "\xC2\xA0",
                                                     "\xC3\xA9",
                                                     "\xE2\x80\xA8",
                                                     "\xE4\xB8\xAD",
                                                     "\xF0\x9F\x98\x80",
                                                     "\xC2\xAD",
                                                     "\xEF\xBF\xBD",
                                                     "0",
                                                     "{",
                                                     "]"};
    std::string s;
    for (int n = Int(0, 6); n > 0; --n) s += kPieces[Int(0, kPieces.size() - 1)];
    return s;
  }

  std::string JSON(int depth) {
    int k = Int(0, depth > 2 ? 5 : 7);
    switch (k) {
      case 0:
        return "null";
      case 1:
        return Int(0, 1) ? "true" : "false";
      case 2:
        return std::to_string(static_cast<int64_t>(rng_()) - (int64_t{1} << 31));
      case 3: {
        static const char* kFloats[] = {"0.1",
                                        "-0.0",
                                        "1e16",
                                        "1e-05",
                                        "123456789.125",
                                        "2.5e-07",
                                        "1e300",
                                        "NaN",
                                        "-Infinity",
                                        "100.0",
                                        "123456789012345678901234567890"};
        return kFloats[Int(0, 10)];
      }
      case 4:
      case 5: {
        std::string out;
        pyjson::AppendString(out, Text());
        return out;
      }
      case 6: {
        std::string out = "[";
        for (int n = Int(0, 3); n > 0; --n) out += JSON(depth + 1) + (n > 1 ? "," : "");
        return out + "]";
      }
      default: {
        std::string out = "{";
        for (int n = Int(0, 3); n > 0; --n) {
          pyjson::AppendString(out, Text());
          out += ":" + JSON(depth + 1) + (n > 1 ? "," : "");
        }
        return out + "}";
      }
    }
  }

  // Texts for float() and int(). U+001C-U+001F are left out: the SCL rules count them as white
  // space around a number everywhere, while Python does so only outside ASCII.
  std::string Number() {
    static const std::vector<std::string> kPieces = {
        "1",        "0",     "9",  "_",   "__",  ".",        "e", "E",        "+",
        "-",        " ",     "\t", "inf", "nan", "Infinity", "x", "\xD9\xA3", "\xE3\x80\x80",
        "\xC2\x85", "1e999", "5"};
    std::string s;
    for (int n = Int(1, 5); n > 0; --n) s += kPieces[Int(0, kPieces.size() - 1)];
    return s;
  }

 private:
  int Int(size_t lo, size_t hi) {
    return static_cast<int>(std::uniform_int_distribution<size_t>(lo, hi)(rng_));
  }
  std::mt19937 rng_;
};

TEST(PythonDiff, ReprStyledAndConversions) {
  std::string python;
  if (access("/usr/bin/python3", X_OK) == 0) {
    python = "/usr/bin/python3";
  } else {
    GTEST_SKIP() << "python3 not found";
  }
  std::string dir = ::testing::TempDir() + "pyval_diff_XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::ofstream(dir + "/diff.py") << kScript;

  Gen gen(20240611);
  std::vector<std::pair<std::string, std::string>> cases;
  for (int i = 0; i < 1500; ++i) cases.emplace_back("value", gen.JSON(0));
  for (int i = 0; i < 1500; ++i) cases.emplace_back(i % 2 ? "float" : "int", gen.Number());
  {
    std::ofstream in(dir + "/in.txt");
    for (const auto& [mode, text] : cases) in << mode << " " << Hex(text) << "\n";
  }
  std::string cmd = python + " " + dir + "/diff.py " + dir + "/in.txt " + dir + "/out.txt";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream out(dir + "/out.txt");
  auto next = [&] {
    std::string line;
    std::getline(out, line);
    return Unhex(line);
  };
  for (const auto& [mode, text] : cases) {
    if (mode == "value") {
      Value v = pyjson::Decode(text);
      EXPECT_EQ(Repr(v), next()) << text;
      std::string indented, sorted;
      AppendStyled(indented, v, false, 2);
      AppendStyled(sorted, v, true, -1);
      EXPECT_EQ(indented, next()) << text;
      EXPECT_EQ(sorted, next()) << text;
      continue;
    }
    std::string got;
    try {
      got = mode == "float" ? FloatStr(Float(Value(text))) : Repr(Int(Value(text)));
    } catch (const apperr::Error& e) {
      got = "ERR " + e.message();
    }
    EXPECT_EQ(got, next()) << mode << " " << Hex(text);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace project::pyval
