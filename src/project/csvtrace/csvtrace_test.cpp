#include "project/csvtrace/csvtrace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "apperr/error.h"
#include "base/test_peak.h"
#include "project/pyval/pyval.h"
#include "project/pyval/test_util.h"
#include "tools/pycsv/pycsv.h"

namespace project::csvtrace {
namespace {

using project::testing::Outcome;

using pyjson::Decode;

// Every record of a text as the trace reads it, the strict reader of the tools: "[a|b]"
// (empty records as "[]"), then "END" or "ERROR".
std::string Records(std::string_view text) {
  tools::pycsv::Reader reader(text, true);
  std::vector<std::string> fields;
  std::string out;
  try {
    while (reader.Next(fields)) {
      out += "[";
      for (size_t i = 0; i < fields.size(); ++i) out += (i ? "|" : "") + fields[i];
      out += "] ";
    }
  } catch (const tools::pycsv::Error&) {
    return out + "ERROR";
  }
  return out + "END";
}

TEST(Reader, StateTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "END"},
      {"a,b\n", "[a|b] END"},
      {"a,b", "[a|b] END"},
      {"a,b\r\n1,2\r\n", "[a|b] [1|2] END"},
      {"a,b\r\r\n\n", "[a|b] [] END"},  // the second line is an empty record
      {"\n", "[] END"},
      {"\r\n", "[] END"},
      {"a,,\n", "[a||] END"},
      {",\n", "[|] END"},
      {"\"x,y\",z\n", "[x,y|z] END"},
      {"\"a\"\"b\"\n", "[a\"b] END"},
      {"a\"b,c\n", "[a\"b|c] END"},
      {"\"x\ny\",z\n", "[x\ny|z] END"},
      {"\"x\r\ny\"\n", "[x\r\ny] END"},
      {"\"\"\n", "[] END"},
      {"\"\",\"\"\n", "[|] END"},
      {" a , b \n", "[ a | b ] END"},
      {"\"x\"y\n", "ERROR"},
      {"\"x\" \n", "ERROR"},
      {"a\rb\n", "ERROR"},
      {"a\r\nb", "[a] [b] END"},
      {"\r\nx", "[] [x] END"},
      {"\rx", "ERROR"},
      {"\"open\n", "ERROR"},
      {"ok\n\"open", "[ok] ERROR"},
      {"\xFF,b\n", "[\xEF\xBF\xBD|b] END"},
  };
  for (const auto& c : cases) EXPECT_EQ(Records(c.in), c.want) << pyval::Repr(Value(c.in));
}

TEST(Reader, FieldLimitInCharacters) {
  std::string max(kMaxFieldChars, 'x');
  EXPECT_EQ(Records(max + ",b\n").substr(0, 10), "[xxxxxxxxx");
  EXPECT_EQ(Records(max + "x,b\n"), "ERROR");
  EXPECT_EQ(Records("\"" + max + "x\"\n"), "ERROR");
  // Characters, not bytes: 131,072 two-byte characters are one field.
  std::string wide;
  for (size_t i = 0; i < kMaxFieldChars; ++i) wide += "\xC3\xA9";
  EXPECT_NE(Records(wide + "\n"), "ERROR");
}

std::string Read(const std::string& text) {
  return Outcome([&] {
    Rows r = ReadRows(Value(text));
    pyjson::ListPtr rows = pyjson::NewList();
    for (const auto& row : r.rows) {
      pyjson::ListPtr l = pyjson::NewList();
      for (const auto& f : row) l->emplace_back(f);
      rows->push_back(Value(l));
    }
    return Value(rows);
  });
}

TEST(ReadRows, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"time,value\n0,1\n1,2\n", R"([["0","1"],["1","2"]])"},
      {"\xEF\xBB\xBF\xEF\xBB\xBFtime,value\r\n0,1\r\n1,2", R"([["0","1"],["1","2"]])"},
      {"time,value\n\n0,1\n1\n", "value: CSV row 4 has the wrong number of columns"},
      {"\ntime,value\n0,1\n", "value: CSV needs 2 to 256 named columns"},
      {"time\n0\n", "value: CSV needs 2 to 256 named columns"},
      {"time, \n0,1\n", "value: CSV needs 2 to 256 named columns"},
      {"a,a\n0,1\n", "value: CSV column names must be unique"},
      {"a, a\n0,1\n", R"([["0","1"]])"},
      {"time,value\n", "value: CSV has no data rows"},
      {"time,value\n\n\n", "value: CSV has no data rows"},
      {"", "value: CSV is empty or malformed"},
      {"\"time,value\n", "value: CSV is empty or malformed"},
      {"time,value\n0,\"1\"x\n", "value: CSV is empty or malformed"},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.in), c.want) << pyval::Repr(Value(c.in));
  EXPECT_EQ(Outcome([] { return Value(static_cast<int64_t>(ReadRows(Value(5)).rows.size())); }),
            "value: CSV trace must be UTF-8 text up to 5 MB");

  std::string names;
  for (size_t i = 0; i < kMaxColumns; ++i) names += (i ? ",c" : "c") + std::to_string(i);
  EXPECT_EQ(Read(names + "\n" + std::string(kMaxColumns - 1, ',') + "\n").substr(0, 4), "[[\"\"");
  EXPECT_EQ(Read(names + ",x\n" + std::string(kMaxColumns, ',') + "\n"),
            "value: CSV needs 2 to 256 named columns");
}

TEST(ReadRows, SizeAndRowLimits) {
  std::string rows = "t,v\n";
  for (size_t i = 0; i < kMaxRows; ++i) rows += "0,0\n";
  EXPECT_EQ(ReadRows(Value(rows)).rows.size(), kMaxRows);
  EXPECT_EQ(Read(rows + "0,0\n"), "value: CSV exceeds 100,000 data rows");

  std::string big = "t,v\n0,0\n";
  big += std::string(kMaxBytes - big.size(), '\n');
  EXPECT_EQ(ReadRows(Value(big)).rows.size(), 1u);
  EXPECT_EQ(Read(big + "\n"), "value: CSV trace must be UTF-8 text up to 5 MB");
}

std::string Trace(const std::string& kind, const std::string& spec) {
  pyjson::ObjectPtr signal = pyjson::NewObject();
  signal->Set("kind", kind).Set("fc", "MX");
  Value s = Decode(spec);
  return Outcome([&] { return Value(ValidateTrace(*signal, *s.AsObject())); });
}

std::string Spec(const std::string& csv, const std::string& more = "") {
  std::string out;
  pyjson::AppendString(out, csv);
  return R"({"mode":"csv","csv_text":)" + out + R"(,"time_column":"time","value_column":"value")" +
         more + "}";
}

TEST(ValidateTrace, Table) {
  struct Case {
    std::string kind, spec, want;
  } cases[] = {
      {"FLOAT32", Spec("time,value\n0,1\n1,2\n"),
       R"({"mode":"csv","filename":"trace.csv","csv_text":"time,value\n0,1\n1,2\n",)"
       R"("time_column":"time","value_column":"value","interpolation":"hold","repeat":false,)"
       R"("points":[[0.0,1.0],[1.0,2.0]],"row_count":2,"duration":1.0,"overridden":false})"},
      {"INT32", Spec("time,value\n0,5.0\n1_000,-7\n", R"(,"filename":"x.csv","repeat":true)"),
       R"({"mode":"csv","filename":"x.csv","csv_text":"time,value\n0,5.0\n1_000,-7\n",)"
       R"("time_column":"time","value_column":"value","interpolation":"hold","repeat":true,)"
       R"("points":[[0.0,5],[1000.0,-7]],"row_count":2,"duration":1000.0,"overridden":false})"},
      {"INT32", Spec("time,value\n0,5.5\n"),
       "value: Invalid numeric CSV sample at row 2: This signal requires an integer"},
      {"INT8", Spec("time,value\n0,1e3\n"),
       "value: Invalid numeric CSV sample at row 2: Value must be between -128 and 127"},
      {"FLOAT32", Spec("time,value\n\n0,1e39\n"),
       "value: Invalid numeric CSV sample at row 2: Measurement exceeds FLOAT32 range"},
      {"FLOAT64", Spec("time,value\n0,abc\n"),
       "value: Invalid numeric CSV sample at row 2: could not convert string to float: 'abc'"},
      {"FLOAT64", Spec("time,value\n0,1\nx,1\n"),
       "value: Invalid numeric CSV sample at row 3: could not convert string to float: 'x'"},
      {"FLOAT64", Spec("time,value\n0,nan\n"),
       "value: Invalid numeric CSV sample at row 2: Measurement must be a finite number"},
      {"INT32", Spec("time,value\n0,1\n", R"(,"interpolation":"linear")"),
       "value: Linear playback requires a floating-point measurement"},
      {"FLOAT32", Spec("time,value\n0,1\n", R"(,"interpolation":"step")"),
       "value: Choose hold/linear interpolation and a true/false repeat flag"},
      {"FLOAT32", Spec("time,value\n0,1\n", R"(,"repeat":1)"),
       "value: Choose hold/linear interpolation and a true/false repeat flag"},
      {"FLOAT32", Spec("time,value\n0,1\n", R"(,"interpolation":["hold"])"),
       "pyval: unhashable type: 'list'"},
      {"FLOAT32", Spec("time,value\n0,1\n1,1\n1,2\n"),
       "value: CSV times must strictly increase (row 4)"},
      {"FLOAT32", Spec("time,value\n0.5,1\n0.2,1\n"),
       "value: CSV times must strictly increase (row 3)"},
      {"FLOAT32", Spec("time,value\n0.5,1\n1,1\n"), "value: CSV time must start at 0 seconds"},
      {"FLOAT32", Spec("time,value\n0,1\n86400,1\n"), ""},
      {"FLOAT32", Spec("time,value\n0,1\n86400.001,1\n"),
       "value: CSV time at row 3 must be 0 to 86400 seconds"},
      {"FLOAT32", Spec("time,value\n-1,1\n"),
       "value: CSV time at row 2 must be 0 to 86400 seconds"},
      {"FLOAT32", Spec("time,value\n0,1\ninf,1\n"),
       "value: CSV time at row 3 must be 0 to 86400 seconds"},
      {"FLOAT32", Spec("time,value\n0,1\n", R"(,"repeat":true)"),
       "value: A repeating trace needs a positive duration"},
      {"FLOAT32", Spec("time,value\n0,1\n", R"(,"filename":5)"),
       "value: CSV filename must be at most 255 characters"},
      {"FLOAT32", Spec("time,value\n0,1\n", R"(,"filename":")" + std::string(256, 'f') + "\""),
       "value: CSV filename must be at most 255 characters"},
      {"FLOAT32", Spec("time,other\n0,1\n"),
       "value: Choose different existing time and value columns"},
      {"FLOAT32", R"({"csv_text":"time,value\n0,1\n","time_column":"time","value_column":"time"})",
       "value: Choose different existing time and value columns"},
      {"FLOAT32", R"({"time_column":"time","value_column":"value"})",
       "value: CSV trace must be UTF-8 text up to 5 MB"},
      // The text's own faults come before those of the samples and the columns chosen.
      {"FLOAT32", Spec("time,value\n0,abc\n1,2\n3\n"),
       "value: CSV row 4 has the wrong number of columns"},
      {"FLOAT32", Spec("time,other\n0,abc\n\n"),
       "value: Choose different existing time and value columns"},
  };
  for (const auto& c : cases) {
    std::string got = Trace(c.kind, c.spec);
    if (c.want.empty()) {
      EXPECT_EQ(got.substr(0, 1), "{") << c.spec;
    } else {
      EXPECT_EQ(got, c.want) << c.spec;
    }
  }
}

// A 5 MB trace of 256 columns made a text object for every cell before its samples were read;
// the rows are now read one at a time, three traces at once included.
TEST(ValidateTrace, AWideTraceIsReadOneRowAtATime) {
  std::string text = "time,value";
  for (int c = 2; c < 256; ++c) text += ",c" + std::to_string(c);
  text += "\n";
  for (int row = 0; text.size() < 5 * 1024 * 1024 - 600; ++row) {
    text += std::to_string(row) + ",1" + std::string(254, ',') + "\n";
  }
  pyjson::ObjectPtr spec = pyjson::NewObject();
  spec->Set("csv_text", text).Set("time_column", "time").Set("value_column", "value");
  pyjson::Object signal;
  signal.Set("kind", "FLOAT32");
  for (int at_once : {1, 3}) {
    const base::testing::Outcome o = base::testing::InChild([&] {
      std::vector<std::thread> readers;
      std::atomic<int> read{0};
      for (int i = 0; i < at_once; ++i) {
        readers.emplace_back([&] {
          if (ValidateTrace(signal, *spec)->Find("row_count")->AsInt() > 20000) ++read;
        });
      }
      for (auto& t : readers) t.join();
      return read == at_once ? 'a' : 'x';
    });
    EXPECT_EQ(o.how, 'a');
    EXPECT_LT(o.grown_mib, 100) << at_once;
    std::printf("%d at once: peak grew by %ld MiB\n", at_once, o.grown_mib);
  }
}

}  // namespace
}  // namespace project::csvtrace
