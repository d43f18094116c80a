/*
 * Checks the text functions in two ways: tables of fixed inputs with exact outputs and error
 * messages, and a comparison with a python3 interpreter on fixed and pseudo-random cases. The
 * tables call the functions directly and read errors through one helper that turns a thrown error
 * into its message. The comparison collects mode and byte pairs, passes them hex-encoded through
 * files to a small script, and builds its own answers in the same line format. Answers are matched
 * to cases by position, so the script must write exactly one line per case, in order. Without
 * python3 that comparison is skipped and the tables still run.
 */
#include "pycompat/pycompat.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "apperr/error.h"

namespace pycompat {
namespace {

// The message of the kind-1 error that fn throws ("" and a test failure when it does not).
std::string ValueErrorOf(const std::function<void()>& fn) {
  // Only apperr::Error is caught; an exception of another type passes through to the test
  // framework.
  try {
    fn();
  } catch (const apperr::Error& e) {
    // A wrong kind is recorded without stopping, so the caller still gets the message to compare.
    EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
    return e.message();
  }
  ADD_FAILURE() << "no error";
  return "";
}

// Gives one decimal text for both storage forms of an integer. Whatever is not IsInt is read as a
// big integer, so callers must pass an integer Value.
std::string IntText(const pyjson::Value& v) {
  if (v.IsInt()) return std::to_string(v.AsInt());
  return v.AsBigInt().str();
}

// Picks the sequence length by the size of the code point, then spreads its bits six at a time
// over the continuation bytes. U+00E9 gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9. Nothing rejects
// surrogates or values above U+10FFFF, so the caller must keep them out.
std::string Utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+3000 becomes E3 80 80: the top four bits are 3 and the two lower groups are zero.
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // The largest code point, U+10FFFF, becomes F4 8F BF BF.
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), so C3 A9 counts once. The result is
// the number of characters only for valid UTF-8; a stray continuation byte adds nothing.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char b : s) n += (b & 0xC0) != 0x80;
  return n;
}

TEST(ParseIntTest, Valid) {
  struct Case {
    std::string text;
    const char* want;
    bool big;
  };
  // The pairs around the 64-bit limits fix where the storage form changes: ...807 is still a plain
  // integer and ...808 is big, while on the negative side ...808 is still plain. Thirty digits
  // that are nearly all zeros stay plain, because the value decides and not the length of the
  // text.
  const Case cases[] = {
      {" 42 ", "42", false},
      {"\t\n\v\f\r42\r\n", "42", false},
      {"+7", "7", false},
      {"-0", "0", false},
      {"007", "7", false},
      {"1_000", "1000", false},
      {"-1_2_3", "-123", false},
      {"\u0663", "3", false},                            // Arabic-Indic digit three
      {"\u00a012\u3000", "12", false},                   // no-break and ideographic space
      {"\U0001D7CF\U0001D7D8\U0001D7FF", "109", false},  // mathematical digits, blocks 1 and 5
      {"\u0661\u0662_\u0663", "123", false},
      {"9223372036854775807", "9223372036854775807", false},
      {"-9223372036854775808", "-9223372036854775808", false},
      {"9223372036854775808", "9223372036854775808", true},
      {"-9223372036854775809", "-9223372036854775809", true},
      {"000000000000000000000000000001", "1", false},
      {"123456789012345678901234567890", "123456789012345678901234567890", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    pyjson::Value v = ParseInt(c.text);
    // The text alone cannot tell the two forms apart, since a big integer holding 42 would print
    // the same, so the form is checked separately.
    EXPECT_EQ(v.IsBigInt(), c.big);
    EXPECT_TRUE(v.IsInteger());
    EXPECT_EQ(IntText(v), c.want);
  }
}

TEST(ParseIntTest, InvalidLiteral) {
  // Texts with a NUL byte need an explicit length; built from a bare literal, "1\0" would end at
  // the NUL and become the valid text "1". The literals are split after \0 and \x1c because the
  // escape would otherwise take the following digit as part of itself.
  const std::string texts[] = {"1__0",
                               "_1",
                               "1_",
                               "+_1",
                               "",
                               "-",
                               "0x10",
                               "1.0",
                               "12a",
                               "+-1",
                               "1 2",
                               " ",
                               std::string("1\0", 2),
                               std::string("\0"
                                           "1",
                                           2),
                               "\x1c"
                               "1",
                               "1\x7f",
                               "\u00b2",
                               "\xff",
                               "1\xe2",
                               "\u0663x",
                               "\u200b"
                               "1",
                               "1_ ",
                               "- 1",
                               "++1",
                               "1e3",
                               "\u0661_",
                               "\u0663__1"};
  for (const auto& t : texts) {
    SCOPED_TRACE(Repr(t));
    // The expected message is built with Repr, so this checks which text is quoted, not how;
    // ReprTest pins the quoting itself. These texts are all far below the 200-character cut.
    EXPECT_EQ(ValueErrorOf([&] { ParseInt(t); }),
              "invalid literal for int() with base 10: " + Repr(t));
  }
  EXPECT_EQ(ValueErrorOf([] { ParseInt("abc"); }), "invalid literal for int() with base 10: 'abc'");
  // The message quotes the original text, with invalid bytes as U+FFFD.
  EXPECT_EQ(ValueErrorOf([] { ParseInt("1\xff"); }),
            "invalid literal for int() with base 10: '1\xef\xbf\xbd'");
}

TEST(ParseIntTest, LongInvalidTextIsCutTo200Characters) {
  // The three units differ in bytes and in quoted length, so a cut that counted bytes or source
  // characters would fail. For tabs the 200 characters are the opening quote, 99 complete \t
  // escapes and a lone backslash.
  const std::string prefix = "invalid literal for int() with base 10: ";
  for (const std::string& unit : {std::string("x"), std::string("\u00e9"), std::string("\t")}) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += unit;
    std::string msg = ValueErrorOf([&] { ParseInt(text); });
    // Fatal on purpose: the substr below throws when the message is shorter than the prefix.
    ASSERT_EQ(msg.substr(0, prefix.size()), prefix);
    std::string quoted = msg.substr(prefix.size());
    EXPECT_EQ(CodePoints(quoted), 200u);
    EXPECT_EQ(quoted, TruncatedRepr(text, 200));
    EXPECT_EQ(quoted[0], '\'');
    EXPECT_NE(quoted.back(), '\'');  // no closing quote
  }
}

TEST(ParseIntTest, DigitLimit) {
  // 4300 digits is the longest accepted number; a sign in front does not use up any of that
  // allowance.
  const std::string d4300(4300, '7');
  EXPECT_EQ(IntText(ParseInt(d4300)), d4300);
  EXPECT_EQ(IntText(ParseInt("-" + d4300)), "-" + d4300);
  // Underscores do not count as digits.
  std::string spaced = "1";
  // One digit plus 4299 groups of "_1" makes 4300 digits in 8599 characters, so a limit on text
  // length would reject it.
  for (int i = 1; i < 4300; ++i) spaced += "_1";
  EXPECT_EQ(IntText(ParseInt(spaced)), std::string(4300, '1'));

  EXPECT_EQ(ValueErrorOf([&] { ParseInt(d4300 + "7"); }),
            "Exceeds the limit (4300 digits) for integer string conversion: value has 4301 "
            "digits");
  // The reported count covers digits only: 4300 + 2 = 4302, without the sign and the spaces.
  EXPECT_EQ(ValueErrorOf([&] { ParseInt(" +" + d4300 + "77 "); }),
            "Exceeds the limit (4300 digits) for integer string conversion: value has 4302 "
            "digits");
  // An invalid text gets the invalid-literal message whatever its length.
  std::string bad = d4300 + "7x";
  // This text breaks both rules, with 4301 digits and then an x, and so fixes which message wins.
  EXPECT_EQ(ValueErrorOf([&] { ParseInt(bad); }),
            "invalid literal for int() with base 10: " + TruncatedRepr(bad, 200));
}

TEST(ReprTest, Examples) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The escape width follows the code point: two hex digits below U+0100, four up to U+FFFF, eight
  // above. With both kinds of quote in the text, single quotes are used and only the ' is escaped.
  // An encoded surrogate (ED A0 80) shows as three marks, because none of its bytes starts a valid
  // sequence.
  const Case cases[] = {
      {"abc", "'abc'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"a'b\"c", "'a\\'b\"c'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"\t\n\r", "'\\t\\n\\r'"},
      {std::string("\0\x01\x1f\x7f", 4), "'\\x00\\x01\\x1f\\x7f'"},
      {" ~", "' ~'"},
      {"\u00a0", "'\\xa0'"},
      {"\u0085\u00ad", "'\\x85\\xad'"},
      {"\u00e9", "'\u00e9'"},
      {"\u200b", "'\\u200b'"},
      {"\u2028\u3000\ufeff", "'\\u2028\\u3000\\ufeff'"},
      {"\U000E0001", "'\\U000e0001'"},  // a format character
      {"\U0010FFFF", "'\\U0010ffff'"},  // unassigned
      {"\U0001F600\u4e2d", "'\U0001F600\u4e2d'"},
      {"\xff", "'\ufffd'"},
      {"a\xe2\x82", "'a\ufffd\ufffd'"},  // one U+FFFD per bad byte
      {"\xed\xa0\x80", "'\ufffd\ufffd\ufffd'"},
      {"\ufffd", "'\ufffd'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Repr(c.text), c.want);
  }
}

TEST(ReprTest, Truncated) {
  // The count includes the quotes: 'abc' is five characters, so 3 keeps the opening quote and
  // "ab", and a count beyond the end returns the whole form.
  EXPECT_EQ(TruncatedRepr("abc", 0), "");
  EXPECT_EQ(TruncatedRepr("abc", 3), "'ab");
  EXPECT_EQ(TruncatedRepr("abc", 5), "'abc'");
  EXPECT_EQ(TruncatedRepr("abc", 99), "'abc'");
  EXPECT_EQ(TruncatedRepr("\u00e9\u00e9\u00e9", 3), "'\u00e9\u00e9");
  EXPECT_EQ(TruncatedRepr("\u200b", 4), "'\\u2");  // escapes count character by character
}

TEST(DecodeUTF8Test, Errors) {
  struct Case {
    std::string bytes;
    const char* want;
  };
  // A bad run is the lead byte plus the continuation bytes that were still acceptable, and the end
  // position is inclusive. F0 90 80 28 therefore reports 0-2, while E0 80 80 reports only position
  // 0, since after E0 the second byte must be at least A0. Bytes such as C0 or F5 can begin no
  // sequence and give "invalid start byte".
  const Case cases[] = {
      {"\xff", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
      {"a\xe2\x82", "'utf-8' codec can't decode bytes in position 1-2: unexpected end of data"},
      {"\xe2\x28\xa1",
       "'utf-8' codec can't decode byte 0xe2 in position 0: invalid continuation byte"},
      {"\xed\xa0\x80",
       "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
      {"ab\x80", "'utf-8' codec can't decode byte 0x80 in position 2: invalid start byte"},
      {"\xc0\xaf", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
      {"\xc1\xbf", "'utf-8' codec can't decode byte 0xc1 in position 0: invalid start byte"},
      {"\xf5\x80\x80\x80",
       "'utf-8' codec can't decode byte 0xf5 in position 0: invalid start byte"},
      {"\xe0\x80\x80",
       "'utf-8' codec can't decode byte 0xe0 in position 0: invalid continuation byte"},
      {"\xf0\x8f\xbf\xbf",
       "'utf-8' codec can't decode byte 0xf0 in position 0: invalid continuation byte"},
      {"\xf4\x90\x80\x80",
       "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
      {"\xf0\x90\x28",
       "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
      {"\xf0\x90\x80\x28",
       "'utf-8' codec can't decode bytes in position 0-2: invalid continuation byte"},
      {"x\xf0\x90\x80", "'utf-8' codec can't decode bytes in position 1-3: unexpected end of data"},
      {"\xc3", "'utf-8' codec can't decode byte 0xc3 in position 0: unexpected end of data"},
      {"\xc3\xa9\xc3",
       "'utf-8' codec can't decode byte 0xc3 in position 2: unexpected end of data"},
      {"\xef\xbb", "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ValueErrorOf([&] { DecodeUTF8(c.bytes); }), c.want);
  }
}

TEST(DecodeUTF8Test, ValidPassesThrough) {
  // The code points lie at the edges of the encoding: the first three-byte one, the neighbours of
  // the surrogate range, the step from three to four bytes and the last code point. The final text
  // shows that plain DecodeUTF8 keeps a byte-order mark.
  for (std::string s : {std::string(), std::string("plain"), std::string("a\0b", 3),
                        std::string("\u00e9\u0800\ud7ff\ue000\uffff\U00010000\U0010FFFF"),
                        std::string("\xef\xbb\xbfx")}) {
    EXPECT_EQ(DecodeUTF8(s), s);
  }
}

TEST(DecodeUTF8Test, Sig) {
  EXPECT_EQ(DecodeUTF8Sig("\xef\xbb\xbfx"), "x");
  EXPECT_EQ(DecodeUTF8Sig("\xef\xbb\xbf"), "");
  EXPECT_EQ(DecodeUTF8Sig("\xef\xbb\xbf\xef\xbb\xbf"), "\xef\xbb\xbf");  // only one is dropped
  EXPECT_EQ(DecodeUTF8Sig("x"), "x");
  // Two bytes of a mark are not a mark, so nothing is dropped and they fail as a cut sequence.
  EXPECT_EQ(ValueErrorOf([] { DecodeUTF8Sig("\xef\xbb"); }),
            "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data");
  // Positions count from the bytes after the mark.
  EXPECT_EQ(ValueErrorOf([] { DecodeUTF8Sig("\xef\xbb\xbf\xff"); }),
            "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte");
}

TEST(DecodeUTF8Test, WithReplacement) {
  // The brackets make the borders of each run visible in the output, so one run of three bytes
  // (<f09080>) differs from three runs of one (<ed><a0><80>).
  auto hex = [](std::string_view run) {
    std::string out = "<";
    for (unsigned char b : run) out += fmt::format("{:02x}", b);
    return out + ">";
  };
  struct Case {
    std::string bytes;
    const char* want;
  };
  // After a bad run, decoding resumes at the byte that broke it: in E2 28 A1 the 28 comes through
  // as "(" and A1 starts a run of its own.
  const Case cases[] = {
      {"plain \u00e9", "plain \u00e9"},
      {"\xff", "<ff>"},
      {"a\xe2\x28\xa1z", "a<e2>(<a1>z"},
      {"\xf0\x90\x80\xf0\x90\x80\x80", "<f09080>\xf0\x90\x80\x80"},
      {"\xed\xa0\x80", "<ed><a0><80>"},
      {"ok\xc3", "ok<c3>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeUTF8With(c.bytes, hex), c.want);
  }
}

TEST(TimeTimeTest, IsNowInSeconds) {
  // The window of one second before and five after tolerates a small clock step and a slow
  // machine, yet still catches a wrong unit or epoch.
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double t = TimeTime();
  EXPECT_GE(t, before - 1);
  EXPECT_LE(t, before + 5);
}

// --- A differential check against the python3 interpreter, when there is one. ---

// The interpreter reads one case a line, "<mode> <hex bytes>", and answers one line each:
// "ok <hex>" with int(), repr() or the decoded bytes, or "err <hex>" with the error text.
constexpr const char* kPythonScript = R"(import sys
for line in sys.stdin:
    mode, _, data = line.strip().partition(' ')
    raw = bytes.fromhex(data)
    try:
        if mode == 'int':
            out = str(int(raw.decode('utf-8')))
        elif mode == 'repr':
            out = repr(raw.decode('utf-8'))
        else:
            out = raw.decode('utf-8')
        print('ok', out.encode('utf-8').hex())
    except ValueError as e:
        msg = str(e).split('; use sys.set_int_max_str_digits')[0]
        print('err', msg.encode('utf-8').hex())
)";

// Two digits for every byte, so 0x00 becomes "00" and the text can be cut in pairs again. Hex also
// keeps newlines and spaces in a case from breaking the one-line format or being stripped by the
// script.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char b : s) out += fmt::format("{:02x}", b);
  return out;
}

std::string Unhex(const std::string& h) {
  std::string out;
  // Reads complete pairs only; a single digit left at the end is ignored. std::stoi throws on a
  // pair that does not start with a number.
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  }
  return out;
}

// The mode is "int" or "repr"; both the script and Ours treat any other word as decoding, so a
// misspelt mode would go unnoticed.
struct PyCase {
  std::string mode;
  std::string bytes;
};

// Runs the cases through python3; the answers in order, or empty when there is no python3.
std::vector<std::string> RunPython(const std::vector<PyCase>& cases) {
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) return {};
  // A folder of its own, so that parallel runs of the tests never share the files.
  std::string dir = testing::TempDir() + "pycompat_diff_XXXXXX";
  // mkdtemp writes the real name over the X characters in place, and the template must end with
  // them, so the slash is added only afterwards.
  if (mkdtemp(dir.data()) == nullptr) return {};
  dir += "/";
  // Removes the folder on every return below, the failed run included. The reading stream is
  // declared later and so is closed before the removal.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  const std::string script = dir + "pycompat_diff.py", in = dir + "pycompat_diff.in",
                    out = dir + "pycompat_diff.out";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before python3 reads it.
  std::ofstream(script) << kPythonScript;
  {
    // The enclosing block closes the input file before the command starts; otherwise the last
    // cases could still sit in the buffer.
    std::ofstream f(in);
    for (const auto& c : cases) f << c.mode << ' ' << Hex(c.bytes) << '\n';
  }
  const std::string cmd = "python3 " + script + " <" + in + " >" + out;
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "python3 failed";
    return {};
  }
  std::vector<std::string> lines;
  std::ifstream f(out);
  // An empty result arrives as "ok " with its trailing space, which getline keeps and Ours
  // produces as well.
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

// What our functions answer, in the interpreter's line format.
std::string Ours(const PyCase& c) {
  // Error texts are compared in full. The script cuts Python's hint about
  // sys.set_int_max_str_digits from the digit-limit message, which is what lets the two texts
  // match.
  try {
    std::string out;
    if (c.mode == "int") {
      out = IntText(ParseInt(c.bytes));
    } else if (c.mode == "repr") {
      out = Repr(c.bytes);
    } else {
      out = DecodeUTF8(c.bytes);
    }
    return "ok " + Hex(out);
  } catch (const apperr::Error& e) {
    return "err " + Hex(e.message());
  }
}

// Whether the interpreter's Unicode tables (14.0 for Python 3.11) can differ from ours on c:
// only characters assigned in a later version.
bool NewerThanPython(char32_t c, int python_major) {
  // The first field of the age is the major version: a character from Unicode 15 is newer than
  // tables of version 14. An unassigned code point has age 0 and so is never held back.
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  return age[0] > python_major;
}

TEST(PythonDifferentialTest, IntReprAndDecode) {
  // Checked here too, so that a missing interpreter skips the test; RunPython would return an
  // empty list and fail the size check.
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  // Unicode major version of the interpreter's tables.
  int python_major = 0;
  // %d stops at the first dot, so "14.0.0" reads as 14. If the command cannot run or prints no
  // number, the value stays 0 and the assertion below ends the test.
  if (FILE* p = popen("python3 -c 'import unicodedata;print(unicodedata.unidata_version)'", "r")) {
    if (std::fscanf(p, "%d", &python_major) != 1) python_major = 0;
    pclose(p);
  }
  ASSERT_GT(python_major, 0);

  std::vector<PyCase> cases;
  // No expected results are listed; the interpreter's answer decides, for accepted and rejected
  // texts alike.
  for (std::string t : {" 42 ",
                        "+7",
                        "-0",
                        "1_000",
                        "1__0",
                        "_1",
                        "1_",
                        "+_1",
                        "",
                        "-",
                        "0x10",
                        "1.0",
                        "12a",
                        "\u0663",
                        "\u00a012\u3000",
                        "9223372036854775808",
                        "-9223372036854775808",
                        "abc",
                        "\u0085 5 \u2028",
                        "\u180e5",
                        "\x1c"
                        "5",
                        "5\x1f",
                        "\u00b2",
                        "\u2460",
                        "\u0e53\u0e54",
                        "1\u00a0_2",
                        "- 1",
                        "\u07c0\u07c1",
                        "\U0001D7CE_\U0001D7FF",
                        "\u200b7",
                        "\U0001F600",
                        "\t\v\f\r\n9"}) {
    cases.push_back({"int", t});
  }
  cases.push_back({"int", std::string(4300, '9')});
  cases.push_back({"int", "-" + std::string(4301, '1')});
  cases.push_back({"int", std::string(300, 'z')});
  // The message quotes the untrimmed text, so the 200-character cut falls within the escaped
  // leading tabs and the x that makes it invalid never shows.
  cases.push_back({"int", std::string(150, '\t') + "x" + std::string(150, '\n')});

  // The fixed seed repeats the same cases on each run with one standard library; the distributions
  // may give other values with another library.
  std::mt19937 rng(20240611);
  // Texts of random code points, weighted towards the small ones.
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    int len = std::uniform_int_distribution<int>(0, 6)(rng);
    while (len > 0) {
      char32_t limits[] = {0x80, 0x800, 0x10000, 0x110000};
      // Each limit is equally likely and the code point is drawn from zero up to it, so more than
      // a quarter of the characters are ASCII.
      char32_t limit = limits[std::uniform_int_distribution<int>(0, 3)(rng)];
      char32_t c = std::uniform_int_distribution<char32_t>(0, limit - 1)(rng);
      // Skipping leaves len as it is, so another character is drawn and the text reaches its
      // chosen length. Surrogates must go because they have no valid UTF-8 form and the script
      // would fail to decode them.
      if ((c >= 0xD800 && c <= 0xDFFF) || NewerThanPython(c, python_major)) continue;
      s += Utf8(c);
      --len;
    }
    cases.push_back({"repr", s});
  }
  // Byte strings built from pieces that make interesting UTF-8 errors.
  const unsigned char pieces[] = {0x41, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0,
                                  0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xed, 0xee, 0xef,
                                  0xf0, 0xf1, 0xf4, 0xf5, 0xff, 0xbb, 0x00, 0x7f};
  for (int n = 0; n < 5000; ++n) {
    std::string s;
    int len = std::uniform_int_distribution<int>(1, 6)(rng);
    for (int i = 0; i < len; ++i) {
      // The upper bound 23 is the last index of the 24 pieces and must change with the table.
      s += static_cast<char>(pieces[std::uniform_int_distribution<size_t>(0, 23)(rng)]);
    }
    cases.push_back({"decode", s});
  }

  std::vector<std::string> answers = RunPython(cases);
  // Fatal because the loop indexes answers by case; a failed run or a missing line would otherwise
  // read past the end or compare the wrong pairs.
  ASSERT_EQ(answers.size(), cases.size());
  int failures = 0;
  // Stops after 20 mismatches, so one broken rule does not flood the log with thousands of
  // reports.
  for (size_t i = 0; i < cases.size() && failures < 20; ++i) {
    std::string ours = Ours(cases[i]);
    if (ours != answers[i]) {
      ++failures;
      ADD_FAILURE() << cases[i].mode << " of " << Hex(cases[i].bytes) << ": ours "
                    << Unhex(ours.substr(ours.find(' ') + 1)) << ", python "
                    << Unhex(answers[i].substr(answers[i].find(' ') + 1));
    }
  }
}

}  // namespace
}  // namespace pycompat

namespace pycompat {
namespace {

TEST(TrimIfTest, CodePointsAtBothEnds) {
  // U+3000 and U+0085 take three and two bytes in UTF-8, so trimming must step back over whole
  // characters at the end of the text.
  auto space = [](char32_t c) { return c == ' ' || c == 0x3000 || c == 0x85; };
  // The cut sequence E3 80 is the start of U+3000, which is trimmed when complete, as the last
  // case shows. In " \xff " both spaces lie outside the bad byte and go; in the next case they lie
  // inside and stay.
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\xE3\x80\x80x\xC2\x85", "x"},
      {"   ", ""},
      {"", ""},
      {" \xff ", "\xff"},                      // an invalid byte is no space and stops the trimming
      {"\x80 x \xE3\x80", "\x80 x \xE3\x80"},  // a cut sequence at the end stays
      {"\xE3\x80\x80", ""},
  };
  // The unary + turns the lambda into the plain function pointer TrimIf takes, which works only
  // while it captures nothing.
  for (const auto& c : cases) EXPECT_EQ(TrimIf(c.text, +space), c.want) << c.text;
}

}  // namespace
}  // namespace pycompat
