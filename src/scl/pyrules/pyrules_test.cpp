#include "scl/pyrules/pyrules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "apperr/error.h"

namespace scl::pyrules {
namespace {

// The failure text of a parse, or nullopt when it succeeds.
template <typename F>
std::optional<std::string> FailureOf(F&& f) {
  try {
    f();
  } catch (const ParseError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::string ErrorOf(std::string_view text) {
  try {
    int64_t ms = ISOTimestampMillis(text);
    return "ok " + std::to_string(ms);
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
    return e.message();
  }
}

TEST(IsSpace, ExactSet) {
  for (char32_t c : {0x09, 0x0D, 0x1C, 0x1F, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028,
                     0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(IsSpace(c)) << std::hex << static_cast<uint32_t>(c);
  }
  for (char32_t c : {0x08, 0x0E, 0x1B, 0x21, 0x84, 0x86, 0x9F, 0x200B, 0x180E, 0xFEFF, 0x3001}) {
    EXPECT_FALSE(IsSpace(c)) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(IntBig, Cases) {
  struct Case {
    std::string text;
    int base;
    const char* want;  // decimal value, or nullptr for "invalid literal"
  };
  const Case cases[] = {
      {" 12 ", 10, "12"},
      {"1_000", 10, "1000"},
      {"\u0661\u0662", 10, "12"},
      {"\u00a0\u3000-007\x1f", 10, "-7"},
      {"-0", 10, "0"},
      {"123456789012345678901234567890123456789", 10, "123456789012345678901234567890123456789"},
      {"+0x_1F", 16, "31"},
      {"-0XfF", 16, "-255"},
      {"ffff_ffff_ffff_ffff_f", 16, "295147905179352825855"},
      {"1__0", 10, nullptr},
      {"_1", 10, nullptr},
      {"1_", 10, nullptr},
      {"- 1", 10, nullptr},
      {"1 2", 10, nullptr},
      {"", 10, nullptr},
      {"   ", 10, nullptr},
      {"+-1", 10, nullptr},
      {"1a", 10, nullptr},
      {"0x10", 10, nullptr},
      {"0x", 16, nullptr},
      {"0x__1", 16, nullptr},
      {"1g", 16, nullptr},
      {"1\xff", 10, nullptr},  // an invalid byte is U+FFFD, not a digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.want == nullptr) {
      EXPECT_EQ(FailureOf([&] { IntBig(c.text, c.base); }), "invalid literal");
      EXPECT_EQ(FailureOf([&] { Int(c.text, c.base); }), "invalid literal");
    } else {
      EXPECT_EQ(IntBig(c.text, c.base).str(), c.want);
    }
  }
}

TEST(Int, Range) {
  EXPECT_EQ(Int("9223372036854775807", 10), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Int("-9223372036854775808", 10), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Int("-0x8000000000000000", 16), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Int("000000000000000000000000042", 10), 42);
  for (const char* text : {"9223372036854775808", "-9223372036854775809", "99999999999999999999"}) {
    auto failure = FailureOf([&] { Int(text, 10); });
    EXPECT_EQ(failure, "integer outside int64") << text;
  }
  EXPECT_EQ(FailureOf([&] { Int("0x8000000000000000", 16); }), "integer outside int64");
  try {
    Int("99999999999999999999x", 10);
    FAIL();
  } catch (const ParseError& e) {
    EXPECT_EQ(e.failure(), Failure::kInvalidLiteral);  // the syntax is checked first
  }
}

TEST(Float, Cases) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    double want;
  };
  const Case cases[] = {
      {"1e999", inf},
      {"-1e999", -inf},
      {"1e-999", 0.0},
      {"1e99999999999999999999999", inf},
      {"0.000000000000000000000000000001e-300", 0.0},
      {"-inf", -inf},
      {"\t Infinity \u3000", inf},
      {"+iNf", inf},
      {"1_0.5", 10.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1.e5", 1e5},
      {"1e1_0", 1e10},
      {"+1E+3", 1000.0},
      {"\u0661.\u0665", 1.5},
      {"0.1", 0.1},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"4.9e-324", 4.9e-324},
      {"179769313486231580793728971405303415079934132710037826936173778980444968292764750946649"
       "017977587207096330286416692887910946555547851940402630657488671505820681908902000708383"
       "676273854845817711531764475730270069855571366959622842914819860834936475292719074168444"
       "365510704342711559699508093042880177904174497791.9999999999",
       1.7976931348623157e308},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double got = Float(c.text);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(std::signbit(got), std::signbit(c.want));
  }
  EXPECT_TRUE(std::signbit(Float("-0.0")));
  EXPECT_TRUE(std::isnan(Float("NaN")));
  EXPECT_TRUE(std::isnan(Float("-nan")));
  for (const char* text : {"1e",  "e5",  "1._5", "1_.5", "1e5.5", "0x10", "1e+-5", "",      ".",
                           "+",   "1_",  "_1",   "1__0", "1e_5",  "1_e5", "in f",  "+-inf", "inf_",
                           "--1", "1 2", "1.5.", "1ee5", "nan0",  "e",    "1e+",   "\xff"}) {
    EXPECT_EQ(FailureOf([&] { Float(text); }), "invalid literal") << text;
  }
}

TEST(Repr, Quoting) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"a'b\"c", "'a\\'b\"c'"},
      {"a\"b", "'a\"b'"},
      {"\\", "'\\\\'"},
      {"\t\n\r\x01\x7f", "'\\t\\n\\r\\x01\\x7f'"},
      {"\u0085", "'\\x85'"},
      {"\u00a0", "'\\xa0'"},
      {"\ufeff", "'\\ufeff'"},
      {"\u200b", "'\\u200b'"},
      {"\U000e0001", "'\\U000e0001'"},
      {"\U0001F600", "'\U0001F600'"},
      {"\u00e9", "'\u00e9'"},
      {"\xe2\x82", "'\ufffd\ufffd'"},  // each byte of a broken sequence alone
  };
  for (const Case& c : cases) EXPECT_EQ(Repr(c.text), c.want) << c.text;
}

TEST(ISOTimestampMillis, Values) {
  struct Case {
    const char* text;
    int64_t want;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01", 0},
      {"1970-01-02", 86400000},
      {"19700102", 86400000},
      {"2020-W01-1", 1577664000000},  // 2019-12-30
      {"2020W011", 1577664000000},
      {"2020-W01", 1577664000000},
      {"2020W01", 1577664000000},
      {"2020-W53-5", 1609459200000},  // 2021-01-01: 2020 starts on a Wednesday and is leap
      {"1970-01-01T00:00:00.0015", 1},
      {"1969-12-31T23:59:59.9985", -1},
      {"1970-01-01T00:00:01.001+00:00", 1001},  // exact, not through a float of seconds
      {"1970-01-01T00:00:00.001", 1},
      {"1970-01-01T00:00:00.0019999999", 1},  // digits behind the sixth truncate
      {"1970-01-01 12", 43200000},
      {"1970-01-01T12.5", 43200500},  // a fraction after the hour is of the second
      {"1970-01-01T1230", 45000000},
      {"1970-01-01T123045,5", 45045500},
      {"1970-01-01T12304512", 45045120},
      {"1970-01-01T12:30:45:5", 45045500},
      {"1970-01-01T01:00+01:00", 0},
      {"1970-01-01T00:00-0130", 5400000},
      {"1970-01-01T00:00+00:00:01.5", -1500},
      {"1970-01-01T00:00+23:59:59.999999", -86399999},
      {"9999-12-31T23:59:59.999999", 253402300799999},
      {"0001-01-01", -62135596800000},
      {"2000-02-29", 951782400000},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.text), "ok " + std::to_string(c.want)) << c.text;
  // A NUL byte ends the time like the end of the text.
  EXPECT_EQ(ErrorOf(std::string("2020-01-01T10:00\0", 17)), "ok 1577872800000");
  EXPECT_EQ(ErrorOf(std::string("2020-01-01T10:00+01:00\0x", 24)),
            "Invalid isoformat string: '2020-01-01T10:00+01:00\\x00x'");
}

TEST(ISOTimestampMillis, Failures) {
  const std::string offset =
      "offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24).";
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"2020-01-01T00:00:00+24:00", offset},
      {"2020-01-01T00:00:00-24:00", offset},
      {"2020-02-30", "day is out of range for month"},
      {"2019-02-29", "day is out of range for month"},
      {"2020-13-01T00:00", "month must be in 1..12"},
      {"2020-00-01", "month must be in 1..12"},
      {"2020-01-01T24:00", "hour must be in 0..23"},
      {"2020-01-01T23:60", "minute must be in 0..59"},
      {"2020-01-01T23:59:60", "second must be in 0..59"},
      {"0000-01-01", "year 0 is out of range"},
      {"0000-W01-1", "day is out of range for month"},
      {"9999-W52-6", "year 10000 is out of range"},
      // The ranges are checked before the offset.
      {"2020-13-01T00:00+25:00", "month must be in 1..12"},
      {"2020-01-01T10:00z", "Invalid isoformat string: '2020-01-01T10:00z'"},
      {"2020-01-01\u00a010:00", "Invalid isoformat string: '2020-01-01\\xa010:00'"},
      {"2020-01-01TZ", "Invalid isoformat string: '2020-01-01T+00:00'"},
      {"0000-W53-1", "Invalid isoformat string: '0000-W53-1'"},
      {"2021-W53-1", "Invalid isoformat string: '2021-W53-1'"},
      {"2020-W01-8", "Invalid isoformat string: '2020-W01-8'"},
      {"202001", "Invalid isoformat string: '202001'"},
      {"2020-0101", "Invalid isoformat string: '2020-0101'"},
      {"2020-W01-", "Invalid isoformat string: '2020-W01-'"},
      {"2020-01-01T", "Invalid isoformat string: '2020-01-01T'"},
      {"2020-01-01T1", "Invalid isoformat string: '2020-01-01T1'"},
      {"2020-01-01T10:0", "Invalid isoformat string: '2020-01-01T10:0'"},
      {"2020-01-01T10:00x", "Invalid isoformat string: '2020-01-01T10:00x'"},
      {"2020-01-01T10:00.", "Invalid isoformat string: '2020-01-01T10:00.'"},
      {"2020-01-01T10:00+01:00x", "Invalid isoformat string: '2020-01-01T10:00+01:00x'"},
      {"2020-01-01T10:0000", "Invalid isoformat string: '2020-01-01T10:0000'"},
      {"2020-01-01T10:00+", "Invalid isoformat string: '2020-01-01T10:00+'"},
      {"\xff\xff\xff\xff\xff\xff",
       "Invalid isoformat string: '\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd'"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.text), c.want) << c.text;
}

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(DecodeUTF8Sig, Cases) {
  struct Case {
    std::string bytes, want;  // want: the text, or the message of the failure
  };
  const Case cases[] = {
      {"\xef\xbb\xbf", ""},
      {"\xef\xbb\xbfx", "x"},
      {"abc", "abc"},
      {"\xef", "'utf-8' codec can't decode byte 0xef in position 0: unexpected end of data"},
      {"\xef\xbb", "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data"},
      {"\xef\xbb\xbf\xc3\x28",
       "'utf-8' codec can't decode byte 0xc3 in position 0: invalid continuation byte"},
      {"\xe2\x82", "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data"},
      {"\xed\xa0\x80",
       "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
      {"a\xf0\x9f\x98", "'utf-8' codec can't decode bytes in position 1-3: unexpected end of data"},
      {"\xf0\x9f\x28",
       "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
      {"ab\x80", "'utf-8' codec can't decode byte 0x80 in position 2: invalid start byte"},
      {"\xc1\xbf", "'utf-8' codec can't decode byte 0xc1 in position 0: invalid start byte"},
      {"\xf5\x80\x80\x80",
       "'utf-8' codec can't decode byte 0xf5 in position 0: invalid start byte"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      got = DecodeUTF8Sig(c.bytes);
    } catch (const apperr::Error& e) {
      EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
      got = e.message();
    }
    EXPECT_EQ(got, c.want) << Hex(c.bytes);
  }
}

// ---------------------------------------------------------------------------------------------
// The parsing rules are Python's int(), float() and datetime.fromisoformat(); where python3 is
// at hand, random texts must give the same results.

bool HavePython() { return std::system("python3 -c pass >/dev/null 2>&1") == 0; }

// Runs the script over the inputs (one hex-encoded input a line) and returns its output lines.
std::vector<std::string> RunPython(const std::string& script, const std::vector<std::string>& in) {
  // Each call gets its own folder: ctest runs the cases as parallel processes.
  std::string dir = ::testing::TempDir() + "/pyrules_diff_XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return {};
  const std::string script_path = dir + "/pyrules_diff.py";
  const std::string in_path = dir + "/pyrules_diff.in";
  std::ofstream(script_path) << script;
  {
    std::ofstream f(in_path);
    for (const std::string& s : in) f << Hex(s) << "\n";
  }
  std::string cmd = "python3 " + script_path + " < " + in_path;
  std::vector<std::string> lines;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return lines;
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
  pclose(p);
  std::filesystem::remove_all(dir);
  std::istringstream ss(all);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> RandomTexts(const std::vector<std::string>& alphabet, size_t count,
                                     size_t max_len, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    size_t len = rng() % (max_len + 1);
    std::string s;
    for (size_t k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
    out.push_back(s);
  }
  return out;
}

TEST(PythonDifferential, Numbers) {
  if (!HavePython()) GTEST_SKIP() << "python3 not found";
  // Two rules differ from Python's on purpose and stay out of the alphabet: U+001C..U+001F
  // are trimmed here, and a "0x" prefix must be written with an ASCII zero.
  const std::vector<std::string> alphabet = {
      "0", "1", "5",  "9",      "0",      "1",      "_",      "_",      "+",         "-",
      ".", "e", "E",  "x",      "X",      "a",      "F",      "g",      "i",         "n",
      "f", " ", "\t", "\u0085", "\u00a0", "\u3000", "\u0661", "\uff19", "\U0001d7cf"};
  std::vector<std::string> texts = RandomTexts(alphabet, 20000, 7, 61850);
  for (const char* t : {"0x_1F", "inf", "-Infinity", "nan", "1e999", "1_0.5", "1.e5"}) {
    texts.push_back(t);
  }
  const std::string script = R"PY(
import sys, struct
def run(f):
    try:
        return f()
    except ValueError:
        return "invalid"
for line in sys.stdin:
    s = bytes.fromhex(line.strip()).decode("utf-8")
    i10 = run(lambda: str(int(s, 10)))
    i16 = run(lambda: str(int(s, 16)))
    def flt():
        v = float(s)
        return "nan" if v != v else struct.pack(">d", v).hex()
    print(i10, i16, run(flt))
)PY";
  std::vector<std::string> lines = RunPython(script, texts);
  ASSERT_EQ(lines.size(), texts.size());
  auto ours_int = [](const std::string& s, int base) {
    try {
      return IntBig(s, base).str();
    } catch (const ParseError&) {
      return std::string("invalid");
    }
  };
  auto ours_float = [](const std::string& s) {
    try {
      double v = Float(s);
      if (std::isnan(v)) return std::string("nan");
      uint64_t bits;
      std::memcpy(&bits, &v, 8);
      char buf[17];
      std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(bits));
      return std::string(buf);
    } catch (const ParseError&) {
      return std::string("invalid");
    }
  };
  int mismatches = 0;
  for (size_t i = 0; i < texts.size() && mismatches < 20; ++i) {
    std::string ours =
        ours_int(texts[i], 10) + " " + ours_int(texts[i], 16) + " " + ours_float(texts[i]);
    if (ours != lines[i]) {
      ++mismatches;
      ADD_FAILURE() << "text '" << texts[i] << "': ours " << ours << ", python " << lines[i];
    }
  }
}

TEST(PythonDifferential, IsoTimestamps) {
  if (!HavePython()) GTEST_SKIP() << "python3 not found";
  // Well-formed pieces glued at random, so that most texts come close to a valid form.
  std::mt19937 rng(104);
  auto digits = [&](int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s.push_back(static_cast<char>('0' + rng() % 10));
    return s;
  };
  auto pick = [&](std::initializer_list<std::string> options) {
    return *(options.begin() + rng() % options.size());
  };
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i) {
    std::string year = pick({"1970", "2020", "1969", "0001", "9999", "2004", digits(4)});
    std::string month = pick({"01", "02", "12", "13", "00", digits(2)});
    std::string day = pick({"01", "28", "29", "30", "31", digits(2)});
    std::string week = pick({"01", "52", "53", "00", digits(2)});
    std::string date;
    switch (rng() % 6) {
      case 0:
        date = year + "-" + month + "-" + day;
        break;
      case 1:
        date = year + month + day;
        break;
      case 2:
        date = year + "-W" + week + pick({"", "-1", "-7", "-0", "-8"});
        break;
      case 3:
        date = year + "W" + week + pick({"", "1", "7", "8"});
        break;
      case 4:
        date = year + "-" + month;
        break;
      default:
        date = year + pick({"-", "W", ""}) + digits(static_cast<int>(rng() % 5));
        break;
    }
    std::string text = date;
    if (rng() % 5 != 0) {
      std::string h = pick({"00", "12", "23", "24", digits(2)});
      std::string m = pick({"00", "30", "59", "60", digits(2)});
      std::string sec = pick({"00", "45", "59", "60", digits(2)});
      std::string frac = pick({"", "", ".5", ",25", ".0015", ".9985", ".123456789", "." + digits(3),
                               ":5", "." + digits(static_cast<int>(rng() % 8))});
      std::string t;
      switch (rng() % 5) {
        case 0:
          t = h;
          break;
        case 1:
          t = h + ":" + m;
          break;
        case 2:
          t = h + ":" + m + ":" + sec;
          break;
        case 3:
          t = h + m + pick({"", sec});
          break;
        default:
          t = digits(static_cast<int>(rng() % 7));
          break;
      }
      t += frac;
      std::string off =
          pick({"", "", "Z", "+00:00", "-01:30", "+2359", "+23:59:59.999999", "+24:00", "-05",
                "+01:00:30", "+0", "z", "Z" + digits(1), "+" + digits(2) + ":" + digits(2),
                "+" + digits(4) + "." + digits(2)});
      text += pick({"T", "T", " ", "x", "7", "-", "W"}) + t + off;
    }
    texts.push_back(text);
  }
  const std::string script = R"PY(
import sys
from datetime import datetime, timezone
epoch = datetime(1970, 1, 1, tzinfo=timezone.utc)
for line in sys.stdin:
    s = bytes.fromhex(line.strip()).decode("utf-8")
    try:
        d = datetime.fromisoformat(s)
        if d.tzinfo is None:
            d = d.replace(tzinfo=timezone.utc)
        delta = d - epoch
        us = (delta.days * 86400 + delta.seconds) * 1000000 + delta.microseconds
        ms = abs(us) // 1000
        print("ok", -ms if us < 0 else ms)
    except ValueError as e:
        print("error", e)
    except OverflowError as e:
        print("overflow", e)
)PY";
  std::vector<std::string> lines = RunPython(script, texts);
  ASSERT_EQ(lines.size(), texts.size());
  int mismatches = 0;
  int valid = 0;
  for (size_t i = 0; i < texts.size() && mismatches < 20; ++i) {
    std::string ours = ErrorOf(texts[i]);
    const std::string& py = lines[i];
    bool same;
    if (py.rfind("ok ", 0) == 0) {
      ++valid;
      same = ours == py;
    } else if (py.rfind("error Invalid isoformat string", 0) == 0) {
      // Python quotes the text as given; the rules here quote it with "Z" replaced. Python also
      // takes "Z" only at the very end, while here every "Z" is "+00:00" before the parse, so a
      // "Z" right behind the date reads as a time ("2020-01-01Z" is midnight).
      same = ours.rfind("Invalid isoformat string: ", 0) == 0 ||
             texts[i].find('Z') != std::string::npos;
    } else if (py.rfind("error offset must be", 0) == 0) {
      // Python names the offset behind the sentence, and tests it before the ranges.
      same = ours.rfind("offset must be a timedelta strictly between", 0) == 0 ||
             ours.find(" must be in ") != std::string::npos ||
             ours.find(" is out of range") != std::string::npos;
    } else if (py.rfind("error ", 0) == 0) {
      same = ours == py.substr(6);
    } else {
      same = false;
    }
    if (!same) {
      ++mismatches;
      ADD_FAILURE() << "text '" << texts[i] << "': ours " << ours << ", python " << py;
    }
  }
  EXPECT_GT(valid, 1000);  // the generator must reach the value paths too
}

}  // namespace
}  // namespace scl::pyrules
