// Compares the parser and the three text forms with Python's json module, which writes the
// same forms, on random values and texts.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "pyjson/value.h"

namespace pyjson {
namespace {

constexpr const char* kScript = R"PY(
import json, struct, sys

def has_surrogate(v):
    if isinstance(v, str):
        return any(0xD800 <= ord(c) <= 0xDFFF for c in v)
    if isinstance(v, list):
        return any(has_surrogate(x) for x in v)
    if isinstance(v, dict):
        return any(has_surrogate(k) or has_surrogate(x) for k, x in v.items())
    return False

mode, src, dst = sys.argv[1:4]
with open(src) as f, open(dst, "w") as out:
    for line in f:
        data = bytes.fromhex(line.strip())
        if mode == "repr":
            out.write(repr(struct.unpack("<d", data)[0]) + "\n")
            continue
        try:
            v = json.loads(data.decode("utf-8"))
        except json.JSONDecodeError as e:
            out.write("ERR %s|%d\n" % (e.msg, e.pos))
            continue
        if has_surrogate(v):
            out.write("SKIP\n")
            continue
        out.write(json.dumps(v, sort_keys=True, separators=(",", ":")) + "\n")
        out.write(json.dumps(v) + "\n")
        out.write(json.dumps(v, separators=(",", ":")) + "\n")
)PY";

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

class PythonDiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/python3", X_OK) == 0) {
      python_ = "/usr/bin/python3";
    } else if (std::system("command -v python3 >/dev/null 2>&1") == 0) {
      python_ = "python3";
    } else {
      GTEST_SKIP() << "python3 not found";
    }
    // Each case gets its own folder: ctest runs the cases as parallel processes.
    dir_ = ::testing::TempDir() + "pyjson_diff_XXXXXX";
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    dir_ += "/";
    script_ = dir_ + "pyjson_diff.py";
    std::ofstream(script_) << kScript;
  }

  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs the script over one hex line per input and returns its output lines.
  std::vector<std::string> RunPython(const char* mode, const std::vector<std::string>& inputs) {
    std::string in = dir_ + "pyjson_diff_in.txt";
    std::string out = dir_ + "pyjson_diff_out.txt";
    {
      std::ofstream f(in);
      for (const auto& s : inputs) f << Hex(s) << "\n";
    }
    std::string cmd = fmt::format("{} {} {} {} {}", python_, script_, mode, in, out);
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<std::string> lines;
    std::ifstream f(out);
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
  }

  std::mt19937_64 rng_{20240611};

  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string RandomText() {
    static const char* const kPieces[] = {
        "a",
        "Z",
        " ",
        "0",
        "\"",
        "\\",
        "/",
        "\t",
        "\n",
        "\x01",
        "\x7f",
        "\xc3\xa9",
        "\xe2\x82\xac",
        "\xf0\x9f\x98\x80",
        "\xef\xbf\xbf",
        "\xe4\xb8\xad",
        "~",
        "{",
    };
    std::string s;
    size_t n = Below(12);
    for (size_t i = 0; i < n; ++i) s += kPieces[Below(std::size(kPieces))];
    return s;
  }

  double RandomDouble() {
    switch (Below(4)) {
      case 0: {
        uint64_t bits = rng_();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;  // may be NaN or infinite, which both sides spell the same
      }
      case 1:
        return static_cast<double>(static_cast<int64_t>(rng_() >> Below(64))) *
               std::pow(10.0, static_cast<double>(Below(40)) - 20);
      case 2:
        return static_cast<double>(Below(100000)) / 1000.0;
      default:
        return std::ldexp(1.0, static_cast<int>(Below(2000)) - 1000);
    }
  }

  Value RandomValue(int depth) {
    size_t kind = Below(depth > 4 ? 6 : 9);
    switch (kind) {
      case 0:
        return Value();
      case 1:
        return Value(Below(2) == 0);
      case 2:
        return Value(static_cast<int64_t>(rng_()) >> Below(64));
      case 3: {
        std::string digits = std::to_string(1 + Below(9));
        size_t n = 18 + Below(30);
        for (size_t i = 0; i < n; ++i) digits += static_cast<char>('0' + Below(10));
        return Value::FromBigInt(BigInt((Below(2) ? "-" : "") + digits));
      }
      case 4:
        return Value(RandomDouble());
      case 5:
        return Value(RandomText());
      case 6:
      case 7: {
        auto o = NewObject();
        size_t n = Below(Below(5) == 0 ? 30 : 5);
        for (size_t i = 0; i < n; ++i) o->Set(RandomText(), RandomValue(depth + 1));
        return Value(o);
      }
      default: {
        auto l = NewList();
        size_t n = Below(6);
        for (size_t i = 0; i < n; ++i) l->push_back(RandomValue(depth + 1));
        return Value(l);
      }
    }
  }

  // A JSON text in forms our writer never uses: white space, escapes, number spellings,
  // repeated keys.
  std::string RandomJsonText(int depth) {
    auto ws = [&] {
      static const char* const kWs[] = {"", "", " ", "\t", "\r\n", "  \n "};
      return std::string(kWs[Below(std::size(kWs))]);
    };
    switch (Below(depth > 3 ? 5 : 7)) {
      case 0: {
        static const char* const kWords[] = {"null", "true",     "false",
                                             "NaN",  "Infinity", "-Infinity"};
        return kWords[Below(std::size(kWords))];
      }
      case 1: {
        std::string s = Below(3) == 0 ? "-" : "";
        s += Below(4) == 0 ? "0" : std::to_string(1 + Below(999999999));
        if (Below(3) == 0) s += "." + std::to_string(Below(100000000));
        if (Below(3) == 0) {
          s += Below(2) ? "e" : "E";
          static const char* const kSigns[] = {"", "+", "-"};
          s += kSigns[Below(3)];
          s += std::to_string(Below(Below(5) == 0 ? 400 : 30));
        }
        return s;
      }
      case 2:
        return std::to_string(rng_()) + std::to_string(rng_());
      case 3:
      case 4: {
        static const char* const kEsc[] = {"\\n",
                                           "\\\"",
                                           "\\\\",
                                           "\\/",
                                           "\\b",
                                           "\\f",
                                           "\\r",
                                           "\\t",
                                           "\\u0041",
                                           "\\u00E9",
                                           "\\u20ac",
                                           "\\ud83d\\ude00",
                                           "\\uDBFF\\uDFFF",
                                           "\\u0000",
                                           "x",
                                           " ",
                                           "\xc3\xa9"};
        std::string s = "\"";
        size_t n = Below(8);
        for (size_t i = 0; i < n; ++i) s += kEsc[Below(std::size(kEsc))];
        return s + "\"";
      }
      case 5: {
        std::string s = "[" + ws();
        size_t n = Below(5);
        for (size_t i = 0; i < n; ++i) {
          if (i) s += ws() + "," + ws();
          s += RandomJsonText(depth + 1);
        }
        return s + ws() + "]";
      }
      default: {
        std::string s = "{" + ws();
        size_t n = Below(Below(4) == 0 ? 25 : 5);
        for (size_t i = 0; i < n; ++i) {
          if (i) s += ws() + "," + ws();
          s += "\"k" + std::to_string(Below(20)) + "\"" + ws() + ":" + ws() +
               RandomJsonText(depth + 1);
        }
        return s + ws() + "}";
      }
    }
  }

  // One random change that usually makes the text invalid.
  std::string Mutate(std::string s) {
    static const char* const kInserts[] = {",", "]", "}", "[",  "{", ":", "\"",  "-",
                                           ".", "e", "0", "\\", "x", " ", "\x01"};
    size_t at = Below(s.size() + 1);
    switch (Below(3)) {
      case 0:
        if (!s.empty() && at < s.size()) s.erase(at, 1);
        break;
      case 1:
        s.insert(at, kInserts[Below(std::size(kInserts))]);
        break;
      default:
        s = s.substr(0, at);
    }
    return s;
  }

  void CompareTexts(const std::vector<std::string>& texts) {
    auto py = RunPython("json", texts);
    size_t line = 0;
    int compared = 0;
    for (const auto& text : texts) {
      ASSERT_LT(line, py.size());
      const std::string& first = py[line++];
      if (first == "SKIP") continue;
      if (first.rfind("ERR ", 0) == 0) {
        std::string msg = first.substr(4, first.rfind('|') - 4);
        std::string pos = first.substr(first.rfind('|') + 1);
        // Python names the escape failures at other offsets; those are covered by our own
        // table. Python counts characters, we count bytes, so only ASCII input compares.
        if (msg.rfind("Invalid \\", 0) == 0) continue;
        if (std::any_of(text.begin(), text.end(), [](char c) { return c & 0x80; })) continue;
        // Python's message for these two ends in " at"; ours puts the offset after it.
        if (msg.size() > 3 && msg.compare(msg.size() - 3, 3, " at") == 0)
          msg.resize(msg.size() - 3);
        std::string ours = "no error";
        try {
          Decode(text);
        } catch (const Error& e) {
          ours = e.what();
        }
        EXPECT_EQ(ours, fmt::format("pyjson: {} at char {}", msg, pos)) << "text: " << text;
        ++compared;
        continue;
      }
      ASSERT_LT(line + 1, py.size());
      const std::string& spaced = py[line++];
      const std::string& compact = py[line++];
      Value v;
      try {
        v = Decode(text);
      } catch (const Error& e) {
        ADD_FAILURE() << e.what() << " text: " << text;
        continue;
      }
      EXPECT_EQ(Answer(v), first + "\n") << "text: " << text;
      EXPECT_EQ(Dumps(v), spaced) << "text: " << text;
      EXPECT_EQ(Compact(v), compact) << "text: " << text;
      ++compared;
    }
    EXPECT_GT(compared, static_cast<int>(texts.size() / 2));
  }

  std::string python_;
  std::string dir_;
  std::string script_;
};

TEST_F(PythonDiffTest, ValuesWriteAsPythonWritesThem) {
  std::vector<std::string> texts;
  for (int i = 0; i < 2000; ++i) texts.push_back(Compact(RandomValue(0)));
  CompareTexts(texts);
}

TEST_F(PythonDiffTest, TextsParseAsPythonParsesThem) {
  std::vector<std::string> texts;
  for (int i = 0; i < 2000; ++i) texts.push_back(RandomJsonText(0));
  CompareTexts(texts);
}

TEST_F(PythonDiffTest, BrokenTextsFailAsInPython) {
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    std::string t = RandomJsonText(0);
    // Keep the text ASCII: Python's offsets count characters.
    std::string ascii;
    for (char c : t) {
      if (static_cast<unsigned char>(c) < 0x80) ascii += c;
    }
    texts.push_back(Mutate(ascii));
  }
  CompareTexts(texts);
}

TEST_F(PythonDiffTest, ReprMatchesPython) {
  std::vector<std::string> inputs;
  std::vector<double> values;
  for (int i = 0; i < 5000; ++i) {
    double d = RandomDouble();
    if (!std::isfinite(d)) continue;
    values.push_back(d);
    inputs.emplace_back(reinterpret_cast<const char*>(&d), sizeof d);
  }
  auto py = RunPython("repr", inputs);
  ASSERT_EQ(py.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(Repr(values[i]), py[i]);
}

}  // namespace
}  // namespace pyjson
