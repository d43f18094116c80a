// The reader and the writer against python3's csv module on generated texts and rows: the
// reader strict and default (field_size_limit 131072, lines ending only at line feeds), the
// writer with lineterminator '\r\n'.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tools/pycsv/pycsv.h"
#include "tools/pytext/python_oracle.h"

namespace tools::pycsv {
namespace {

// Each input line is hex for a mode, one space and the data; the split is at the first space, so
// the data may hold more. The reader modes answer "R" and the hex fields for each record, then
// "END" or "E " and the message, joined by semicolons. Mine must build exactly this form.
constexpr const char* kScript = R"PY(
import csv, io, json, sys
csv.field_size_limit(131072)
src, dst = sys.argv[1:3]
with open(src) as f, open(dst, "w") as out:
    for line in f:
        mode, _, data = bytes.fromhex(line.strip()).partition(b" ")
        mode = mode.decode()
        if mode == "write":
            buf = io.StringIO(newline="")
            csv.writer(buf, lineterminator="\r\n").writerow(json.loads(data))
            r = buf.getvalue()
        else:
            text = data.decode("utf-8", "replace")
            parts = []
            try:
                for rec in csv.reader(io.StringIO(text, newline="\n"), strict=(mode == "strict")):
                    parts.append("R" + ",".join(x.encode("utf-8").hex() for x in rec))
                parts.append("END")
            except csv.Error as e:
                # Debian's 3.11 still words the carriage-return fault the older way.
                parts.append("E " + str(e).replace(
                    "in universal-newline mode?", "with newline=''?"))
            r = ";".join(parts)
        out.write(r.encode("utf-8").hex() + "\n")
)PY";

// Gives the script's answer from our reader: "a,b" becomes "R61,62;END". Fields are in hex, so a
// comma or semicolon inside one cannot be taken for a separator.
std::string Mine(std::string_view text, bool strict) {
  std::vector<Record> records;
  std::string tail = "END";
  try {
    ReadAll(text, strict, records);
  } catch (const Error& e) {
    // Replaces "END" only; the records read before the failure are still written in front of it.
    tail = "E " + e.Text();
  }
  std::string out;
  for (const auto& r : records) {
    out += "R";
    for (size_t i = 0; i < r.size(); ++i) out += (i ? "," : "") + testing::Hex(r[i]);
    out += ";";
  }
  return out + tail;
}

TEST(PythonOracle, ReaderStrictAndLenient) {
  std::optional<std::string> python = testing::Python();
  if (!python) GTEST_SKIP() << "python3 not found";
  // The comma and the quote are listed twice to be drawn twice as often. The NUL needs a counted
  // string, because a literal would come out empty.
  const std::vector<std::string> pieces = {"a", "b", ",", ",", "\"", "\"", "\n", "\r", "\r\n",
                                           " ", "\xC3\xA9", std::string(1, '\0'), "\xFF", "\t"};
  // The seed is fixed, so each run compares the same texts.
  std::mt19937 rng(106);
  std::vector<std::string> texts;
  for (int i = 0; i < 4000; ++i) {
    std::string t;
    // Between 0 and 13 pieces; n is drawn once, before the loop, and 0 gives the empty text.
    for (size_t n = rng() % 14; n > 0; --n) t += pieces[rng() % pieces.size()];
    texts.push_back(t);
  }
  texts.push_back(std::string(kFieldLimit, 'z') + "\n");
  texts.push_back(std::string(kFieldLimit + 1, 'z') + "\n");
  // 131072 letters and one doubled quote make 131073 characters, one over the limit.
  texts.push_back("\"" + std::string(kFieldLimit, 'z') + "\"\"\"\n");
  std::vector<std::string> input;
  // All strict items come before all lenient ones, so text i has its answers at i and at
  // texts.size() + i.
  for (const auto& t : texts) input.push_back("strict " + t);
  for (const auto& t : texts) input.push_back("lenient " + t);
  auto want = testing::RunPython(*python, kScript, input);
  // The size is checked first because the loop indexes the answers without a further check.
  ASSERT_TRUE(want && want->size() == input.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(Mine(texts[i], true), (*want)[i]) << "strict " << testing::Hex(texts[i]);
    EXPECT_EQ(Mine(texts[i], false), (*want)[texts.size() + i])
        << "lenient " << testing::Hex(texts[i]);
  }
}

TEST(PythonOracle, Writer) {
  std::optional<std::string> python = testing::Python();
  if (!python) GTEST_SKIP() << "python3 not found";
  // JSON texts, so that json.loads and pyjson::Decode both start from the same row.
  const std::vector<std::string> values = {
      "null", "true", "false", "0", "-7", "1.5", "1e16", "0.0001", "\"\"", "\"a\"", "\"a,b\"",
      "\"q\\\"q\"", "\"x\\ny\"", "\"x\\ry\"", "\"\\u00e9\"", "\" \"", "[1, \"x\"]",
      "{\"k\": [true, null]}", "123456789012345678901234567890", "\"'\""};
  std::mt19937 rng(13);
  std::vector<std::string> rows = {"[]", "[\"\"]", "[null]", "[\"\", \"\"]"};
  for (int i = 0; i < 1500; ++i) {
    std::string row = "[";
    for (size_t n = rng() % 5; n > 0; --n) {
      // A size above 1 means that a value already follows the bracket and a separator is due.
      if (row.size() > 1) row += ", ";
      row += values[rng() % values.size()];
    }
    rows.push_back(row + "]");
  }
  std::vector<std::string> input;
  for (const auto& r : rows) input.push_back("write " + r);
  auto want = testing::RunPython(*python, kScript, input);
  ASSERT_TRUE(want && want->size() == input.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // A new writer for each row, since Text() holds everything written so far.
    Writer w;
    w.Row(*pyjson::Decode(rows[i]).AsList());
    EXPECT_EQ(w.Text(), (*want)[i]) << rows[i];
  }
}

}  // namespace
}  // namespace tools::pycsv
