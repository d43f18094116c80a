/*
 * Runs hand-written texts through the CSV reader and rows through the writer and compares the
 * outcome with literal results. Show folds a whole ReadAll run, error included, into one string,
 * so that one table cell checks both the records read before a failure and the failure itself. The
 * later tests cover the field limit, reading one record at a time and the way from writer back to
 * reader.
 */
#include "tools/pycsv/pycsv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tools::pycsv {
namespace {

// The records as "[a|b][]..." and then "!" and the error text when reading failed.
std::string Show(std::string_view text, bool strict) {
  // Declared outside the try, because the records read before an error stay in it: strict reading
  // of x, a line feed and a bad quoted field shows "[x]!" and the message.
  std::vector<Record> records;
  std::string error;
  try {
    ReadAll(text, strict, records);
  } catch (const Error& e) {
    error = "!" + e.Text();
  }
  std::string out;
  for (const auto& r : records) {
    out += '[';
    // A record with no field and a record with one empty field both show as "[]", so the table
    // cannot tell them apart.
    for (size_t i = 0; i < r.size(); ++i) out += (i ? "|" : "") + r[i];
    out += ']';
  }
  return out + error;
}

constexpr const char* kNewline =
    "!new-line character seen in unquoted field - do you need to open the file with "
    "newline=''?";

TEST(Reader, Table) {
  // Texts with a NUL byte are built with an explicit length, since a plain literal would end at
  // the NUL.
  struct Case {
    std::string text;
    std::string strict, lenient;  // lenient empty: same as strict
  } cases[] = {
      {"", "", ""},
      {"\n", "[]", ""},
      {"a,b", "[a|b]", ""},
      {"a,b\r\n", "[a|b]", ""},
      {"a,b\n\nc,d\n", "[a|b][][c|d]", ""},
      {"a,\n", "[a|]", ""},
      {",\n", "[|]", ""},
      {"\"x\ny\",z\n", "[x\ny|z]", ""},
      {"\"a\"\"b\",c\n", "[a\"b|c]", ""},
      {"a\"b,c\n", "[a\"b|c]", ""},
      {"\"a\"b\n", "!',' expected after '\"'", "[ab]"},
      {"x\n\"a\" b,c\n", "[x]!',' expected after '\"'", "[x][a b|c]"},
      {"a\rb\n", std::string(kNewline), ""},
      {"a\r", "[a]", ""},
      {"\"ab", "!unexpected end of data", "[ab]"},
      {"\"a\nb", "!unexpected end of data", "[a\nb]"},
      {"x,\"", "!unexpected end of data", "[x|]"},
      {"\"\"\n", "[]", ""},
      {"a\r\r\n", "[a]", ""},
      {std::string("a\0b,c", 5), std::string("[a\0b|c]", 7), ""},
      {"\xff,\xC3\xA9\n", "[\xEF\xBF\xBD|\xC3\xA9]", ""},
      {"\"a,\r\nb\"\r\n", "[a,\r\nb]", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(c.text, true), c.strict) << c.text;
    EXPECT_EQ(Show(c.text, false), c.lenient.empty() ? c.strict : c.lenient) << c.text;
  }
}

TEST(Reader, FieldLimitCountsCharacters) {
  const std::string at_limit(kFieldLimit, 'x');
  EXPECT_EQ(ReadAll(at_limit + ",y\n", true).at(0).at(0).size(), kFieldLimit);
  EXPECT_EQ(Show(at_limit + "x\n", true), "!field larger than field limit (131072)");
  // Characters, not bytes: 131072 two-byte characters pass; a doubled quote counts once.
  std::string wide;
  for (size_t i = 0; i < kFieldLimit; ++i) wide += "\xC3\xA9";
  // size() counts bytes: 131072 characters of two bytes each make 262144.
  EXPECT_EQ(ReadAll(wide, true).at(0).at(0).size(), 2 * kFieldLimit);
  // After the opening quote come 131071 letters, then a doubled quote that counts as one
  // character, then the closing quote: exactly 131072.
  std::string quoted = "\"" + std::string(kFieldLimit - 1, 'q') + "\"\"\"";
  EXPECT_EQ(ReadAll(quoted, true).at(0).at(0).size(), kFieldLimit);
}

TEST(Reader, NextOneAtATime) {
  Reader reader("a\n\nb,c", true);
  Record r;
  ASSERT_TRUE(reader.Next(r));
  EXPECT_EQ(r, Record{"a"});
  ASSERT_TRUE(reader.Next(r));
  // A blank line returns true with an emptied record; only the return value marks the end of the
  // text.
  EXPECT_TRUE(r.empty());
  ASSERT_TRUE(reader.Next(r));
  EXPECT_EQ(r, (Record{"b", "c"}));
  EXPECT_FALSE(reader.Next(r));
  EXPECT_FALSE(reader.Next(r));
}

TEST(Writer, Rows) {
  using pyjson::Value;
  Writer w;
  // The quotes keep a lone empty field distinct from the blank line that the row without fields
  // writes.
  w.Row({Value("")});
  w.Row({Value(), Value(1), Value(true), Value("a,b")});
  w.Row({Value("say \"hi\""), Value(1.5), Value(pyjson::NewList({Value(1), Value("x")}))});
  w.Row({});
  w.Row({Value(""), Value("")});
  w.Row({Value("line\nbreak"), Value("cr\r"), Value("=1+2")});
  EXPECT_EQ(w.Text(),
            "\"\"\r\n"
            ",1,True,\"a,b\"\r\n"
            "\"say \"\"hi\"\"\",1.5,\"[1, 'x']\"\r\n"
            "\r\n"
            ",\r\n"
            "\"line\nbreak\",\"cr\r\",=1+2\r\n");
  // What the writer wrote reads back as the same texts.
  auto records = ReadAll(w.Text(), true);
  // The line feed and the carriage return inside quotes end no record, so six rows give six
  // records.
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[2], (Record{"say \"hi\"", "1.5", "[1, 'x']"}));
  EXPECT_EQ(records[5], (Record{"line\nbreak", "cr\r", "=1+2"}));
}

}  // namespace
}  // namespace tools::pycsv
