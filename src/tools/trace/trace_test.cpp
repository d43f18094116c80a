/*
 * Runs the three trace checks against tables of inputs and compares each outcome as one line of
 * text. Outcome turns either a normal result or a refusal into a string, a refusal starting with
 * ERR, so accepted and refused inputs share one table and the exact message is part of what is
 * tested. Read reduces parsed rows to a short summary, and ValidateValue's results are compared in
 * their compact JSON form. The tests share no state.
 */
#include "tools/trace/trace.h"

#include <gtest/gtest.h>

#include <string>

#include "apperr/error.h"

namespace tools::trace {
namespace {

using pyjson::Value;

// The callable must return something convertible to std::string.
template <typename F>
std::string Outcome(F&& f) {
  try {
    // Only apperr::Error is turned into text. Another exception type passes through and fails the
    // running test.
    return f();
  } catch (const apperr::Error& e) {
    // A non-fatal check: a wrong kind is reported, and the message is still returned and compared.
    EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
    return "ERR " + e.message();
  }
}

TEST(DecodeUTF8Sig, Table) {
  // Positions count from after the removed mark, so EF BB BF FF fails at position 0. A sequence
  // cut off by the end of the text names a range: in "ab" E2 82 it is bytes 2-3. The mark and the
  // letter a are separate literals because a would otherwise be read as another hex digit of the
  // escape.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\xEF\xBB\xBF" "a", "a"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a"},  // one mark only
      {"\xFF", "ERR 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
      {"ab\xE2\x82",
       "ERR 'utf-8' codec can't decode bytes in position 2-3: unexpected end of data"},
      {"\xE2\x28", "ERR 'utf-8' codec can't decode byte 0xe2 in position 0: invalid continuation byte"},
      {"\xED\xA0\x80", "ERR 'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
      {"\xF4\x90\x80\x80", "ERR 'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
      {"\xC0\x80", "ERR 'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
      {"\xEF\xBB\xBF\xFF", "ERR 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome([&] { return DecodeUTF8Sig(c.in); }), c.want);
  }
}

std::string Read(const Value& v) {
  return Outcome([&] {
    Rows r = ReadRows(v);
    // The at() calls rely on ReadRows refusing a text without data rows.
    return std::to_string(r.header.size()) + " columns " + std::to_string(r.rows.size()) +
           " rows [" + r.rows.at(0).at(0) + "]";
  });
}

TEST(ReadRows, Table) {
  // Exactly 5 MB of rows of 1000 bytes each (the last one shorter).
  std::string exact = "a,b\n";
  while (exact.size() < 5242880) {
    // After the 4 header bytes, 5242876 remain: 5242 rows of 1000 bytes and one of 876, hence the
    // 5243 rows expected below. A row is "1,", n - 3 times x and a line feed, so n bytes in all.
    const size_t n = std::min<size_t>(1000, 5242880 - exact.size());
    exact += "1," + std::string(n >= 3 ? n - 3 : 0, 'x') + "\n";
  }
  exact.resize(5242880, 'x');
  // Row numbers in the messages count the header and blank lines: in the case naming row 5, the
  // header is 1, the blanks are 2 and 4, and "1,2,3" is 5. Names are compared with their spaces,
  // so "a" and " a" differ, yet a name of only whitespace counts as missing.
  struct Case {
    Value in;
    std::string want;
  } cases[] = {
      {Value(exact), "2 columns 5243 rows [1]"},
      {Value(exact + "x"), "ERR CSV trace must be UTF-8 text up to 5 MB"},
      {Value(5), "ERR CSV trace must be UTF-8 text up to 5 MB"},
      {Value("\xEF\xBB\xBF\xEF\xBB\xBF" "t,v\n0,1\n"), "2 columns 1 rows [0]"},
      {Value("t\n0\n"), "ERR CSV needs 2 to 256 named columns"},
      {Value("t, \t\n0,1\n"), "ERR CSV needs 2 to 256 named columns"},
      {Value("a, a\n0,1\n"), "2 columns 1 rows [0]"},
      {Value("a,a\n0,1\n"), "ERR CSV column names must be unique"},
      {Value("t,v\n"), "ERR CSV has no data rows"},
      {Value(""), "ERR CSV is empty or malformed"},
      {Value("t,v\n\n0,1\n\n1,2,3\n"), "ERR CSV row 5 has the wrong number of columns"},
      {Value("t,v\n0,1\n1,2\n2,3,4\n"), "ERR CSV row 4 has the wrong number of columns"},
      {Value("t,v\n\"0\"x,1\n"), "ERR CSV is empty or malformed"},
      {Value("t,v\n\"0,1\n"), "ERR CSV is empty or malformed"},
  };
  // The label is cut to 40 characters because two of the inputs are about 5 MB long.
  for (const auto& c : cases) EXPECT_EQ(Read(c.in), c.want) << pyjson::Compact(c.in).substr(0, 40);

  std::string cols;
  for (int i = 0; i < 257; ++i) cols += (i ? ",c" : "c") + std::to_string(i);
  // There are no data rows either, so this also fixes that the column limit is reported first.
  EXPECT_EQ(Read(Value(cols + "\n")), "ERR CSV needs 2 to 256 named columns");

  std::string rows = "t,v\n";
  for (int i = 0; i < 100000; ++i) rows += "1,2\n";
  // Nine characters are enough to tell success from a refusal.
  EXPECT_EQ(Read(Value(rows)).substr(0, 9), "2 columns");
  EXPECT_EQ(Read(Value(rows + "1,2\n")), "ERR CSV exceeds 100,000 data rows");
}

TEST(ValidateValue, Table) {
  // Takes a Value rather than a string so that the table can also pass a kind that is not text.
  auto kind = [](Value k) {
    pyjson::ObjectPtr s = pyjson::NewObject();
    s->Set("kind", std::move(k));
    return s;
  };
  // 10^23 does not fit 64 bits, so it tests big integers both as a float and within INT128.
  const Value big = Value::FromBigInt(pyjson::BigInt("100000000000000000000000"));
  // An integer kind's width sets its range: INT8 gives -128 to 127, INT8U 0 to 255, and INT0U only
  // 0. Width digits may hold an underscore, so INT1_6U reads as 16 bits and accepts 65535. Text
  // limits count bytes, not characters: 33 two-byte letters make 66 and exceed 64.
  struct Case {
    Value kind, value;
    std::string want;
  } cases[] = {
      {Value("BOOLEAN"), Value(true), "true"},
      {Value("BOOLEAN"), Value(1), "ERR Boolean signals require true or false"},
      {Value("FLOAT32"), Value(1e39), "ERR Measurement exceeds FLOAT32 range"},
      {Value("FLOAT64"), Value(1e39), "1e+39"},
      {Value("FLOAT32"), Value(5), "5.0"},
      {Value("FLOAT32"), Value(true), "ERR Measurement must be a finite number"},
      {Value("FLOAT64"), Value(std::numeric_limits<double>::infinity()),
       "ERR Measurement must be a finite number"},
      {Value("FLOAT64"), big, "1e+23"},
      {Value("INT8"), Value(-128), "-128"},
      {Value("INT8"), Value(127), "127"},
      {Value("INT8"), Value(128), "ERR Value must be between -128 and 127"},
      {Value("INT8U"), Value(-1), "ERR Value must be between 0 and 255"},
      {Value("INT32"), Value(5.0), "ERR This signal requires an integer"},
      {Value("INT32"), Value(true), "ERR This signal requires an integer"},
      {Value("INT0"), Value(0), "ERR negative shift count"},
      {Value("INT0U"), Value(0), "0"},
      {Value("INT0U"), Value(1), "ERR Value must be between 0 and 0"},
      {Value("INT4097"), Value(0), "ERR negative shift count"},
      {Value("INT1_6U"), Value(65535), "65535"},
      {Value("INTx8"), Value(0), "ERR invalid literal for int() with base 10: 'x8'"},
      {Value("INT128"), big, "100000000000000000000000"},
      {Value("Dbpos"), Value(4), "ERR Value must be between 0 and 3"},
      {Value("Timestamp"), Value(int64_t{4294967295999}), "4294967295999"},
      {Value("Enum"), Value(int64_t{-2147483649}),
       "ERR Value must be between -2147483648 and 9223372036854775807"},
      {Value("VisString64"), Value(std::string(65, 'a')), "ERR Text must be at most 64 UTF-8 bytes"},
      {Value("VisString64"), Value([] {
         std::string t;  // 33 characters, 66 bytes
         for (int i = 0; i < 33; ++i) t += "\xC3\xA9";
         return t;
       }()),
       "ERR Text must be at most 64 UTF-8 bytes"},
      {Value("VisString255"), Value(5), "ERR Text must be at most 255 UTF-8 bytes"},
      {Value("VisStringx"), Value("a"), "ERR invalid literal for int() with base 10: 'x'"},
      {Value("String-5"), Value(""), "ERR Text must be at most -5 UTF-8 bytes"},
      {Value("ObjRef"), Value(std::string(129, 'r')), "\"" + std::string(129, 'r') + "\""},
      {Value("Struct"), Value(1), "ERR Manual editing of Struct is not implemented"},
      {Value(5), Value(1), "ERR Manual editing of 5 is not implemented"},
  };
  for (const auto& c : cases) {
    // The object made by kind lives until the end of the full expression, so the reference passed
    // stays valid during the call.
    EXPECT_EQ(Outcome([&] { return pyjson::Compact(ValidateValue(*kind(c.kind), c.value)); }),
              c.want)
        << pyjson::Compact(c.kind);
  }
  // A signal without a kind is reported as None, unlike the number 5 above, which prints as
  // itself.
  pyjson::ObjectPtr none = pyjson::NewObject();
  EXPECT_EQ(Outcome([&] { return pyjson::Compact(ValidateValue(*none, Value(1))); }),
            "ERR Manual editing of None is not implemented");
  // Checks the type itself, beyond the printed "5.0": an integer given for a float signal comes
  // back as a float.
  EXPECT_TRUE(ValidateValue(*kind(Value("FLOAT32")), Value(5)).IsFloat());
}

}  // namespace
}  // namespace tools::trace
