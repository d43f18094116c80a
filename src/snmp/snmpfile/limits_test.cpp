// What the imports keep of hostile files: the points up to a device's limit, the first problems
// and a count of the rest, short problem texts, and the lines of one value.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "snmp/snmpfile/snmpfile.h"

namespace snmp::snmpfile {
namespace {

// Holds either outcome of an import. When it threw, error is set and points, left_out, too_many
// and longest_problem keep their defaults; when it returned, error is empty.
struct Kept {
  size_t points = 0;
  size_t problems = 0;
  size_t left_out = 0;
  bool too_many = false;
  size_t longest_problem = 0;
  std::string first_problem;
  std::string error;
};

// Any format other than "csv" is read as a walk. Errors other than ImportError are not caught and
// fail the test.
Kept Read(const std::string& format, const std::string& text) {
  Kept k;
  try {
    Import r = format == "csv" ? ParseCSV(text, nullptr) : ParseWalk(text, nullptr);
    k.points = r.points.size();
    k.problems = r.problems.size();
    k.left_out = r.problems_left_out;
    k.too_many = r.too_many_points;
    for (const auto& p : r.problems) k.longest_problem = std::max(k.longest_problem, p.text.size());
    if (!r.problems.empty()) k.first_problem = r.problems.front().text;
  } catch (const ImportError& e) {
    k.error = e.what();
    k.problems = e.problems().size();
    if (!e.problems().empty()) k.first_problem = e.problems().front().text;
  }
  return k;
}

// Joins n pieces made from the indexes 0 to n - 1. Each piece has to bring its own LF.
std::string Lines(size_t n, const std::function<std::string(size_t)>& line) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += line(i);
  return out;
}

TEST(SnmpfileLimitsTest, HostileFilesKeepWhatTheirCapsAllow) {
  const std::string kBadInteger = ".1.3.6.1.4.1.9.1 = INTEGER: x\n";
  // The index is the last arc, so different indexes give different OIDs and the same index gives a
  // repeat.
  auto walk_point = [](size_t i) { return fmt::format(".1.3.6.1.4.1.9.{} = INTEGER: 1\n", i); };
  auto csv_point = [](size_t i) { return fmt::format("1.3.6.1.4.1.9.{},integer,1\n", i); };
  struct Case {
    const char* name;
    const char* format;
    std::string text;
    size_t points, problems, left_out;
    bool too_many;
    const char* first_problem;  // the start of the first problem's text ("" for any)
  };
  // Each text has at least one good point, as an import without any would throw. In the third case
  // the 3000 repeats bring no new OID, so too_many stays false and each one is a problem instead.
  // The million commas make 1000001 fields but only one problem, since the reader drops the whole
  // row. The last two cases lie on either side of the 65536-line limit: 70000 repeats exceed it,
  // while 65000 lines stay below it and fail for the missing quote.
  const Case cases[] = {
      {"one point, many problem lines", "walk",
       walk_point(0) + Lines(200000, [&](size_t) { return kBadInteger; }), 1, kMaxProblems,
       200000 - kMaxProblems, false, ".1.3.6.1.4.1.9.1: INTEGER \"x\""},
      {"more points than a device holds", "walk", Lines(100005, walk_point), 100000, 0, 0, true,
       ""},
      {"exactly the limit, then its OIDs again", "walk",
       Lines(100000, walk_point) + Lines(3000, walk_point), 100000, kMaxProblems,
       3000 - kMaxProblems, false, "1.3.6.1.4.1.9.0 appears more than once"},
      {"csv: more points than a device holds", "csv", "oid,type,value\n" + Lines(150000, csv_point),
       100000, 0, 0, true, ""},
      {"csv: many bad rows", "csv",
       "oid,type,value\n" + csv_point(1) + Lines(3000, [](size_t) { return "x,integer,1\n"; }), 1,
       kMaxProblems, 3000 - kMaxProblems, false, ""},
      {"csv: a row of a million fields", "csv",
       "oid,type,value\n" + csv_point(1) + std::string(1000000, ',') + "\n", 1, 1, 0, false,
       "the CSV is not well formed here: the row has more than 64 fields"},
      {"a name of 100000 characters", "walk",
       walk_point(1) + "a." + std::string(100000, 'n') + " = INTEGER: 1\n", 1, 1, 0, false,
       "a.nnnn"},
      {"millions of blank lines between two records", "walk",
       walk_point(1) + std::string(5000000, '\n') + walk_point(2) + std::string(1000000, '\n'), 2,
       0, 0, false, ""},
      {"a value of more lines than a value takes", "walk",
       walk_point(1) + ".1.3.6.1.2.1.1.1.0 = STRING: text\n" +
           Lines(70000, [](size_t) { return "more\n\n"; }),
       1, 1, 0, false, ".1.3.6.1.2.1.1.1.0: the value goes on for more than 65536 lines"},
      {"a quote that never closes", "walk",
       walk_point(1) + ".1.3.6.1.2.1.1.1.0 = STRING: \"open\n" +
           Lines(65000, [](size_t) { return "x\n"; }),
       1, 1, 0, false, ".1.3.6.1.2.1.1.1.0: STRING has no closing quote"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Kept k = Read(c.format, c.text);
    EXPECT_EQ(k.error, "");
    EXPECT_EQ(k.points, c.points);
    EXPECT_EQ(k.problems, c.problems);
    EXPECT_EQ(k.left_out, c.left_out);
    EXPECT_EQ(k.too_many, c.too_many);
    // A problem text may be up to three bytes longer than kMaxProblemText.
    EXPECT_LE(k.longest_problem, kMaxProblemText + 3);
    // rfind with position 0 matches only at the start, so this tests for a prefix. An empty prefix
    // always matches, even when there is no problem.
    EXPECT_EQ(k.first_problem.rfind(c.first_problem, 0), 0u) << k.first_problem;
  }
}

TEST(SnmpfileLimitsTest, ABadFileKeepsItsFirstProblems) {
  // No line here gives a point, so the import throws; the limit on problems must hold for the
  // exception's list too.
  Kept k = Read("walk", std::string(3000, 'x') + "\n" +
                            Lines(5000, [](size_t) { return ".1.3 = INTEGER: x\n"; }));
  EXPECT_NE(k.error.find("no SNMP values found"), std::string::npos);
  EXPECT_EQ(k.problems, kMaxProblems);
  Kept csv = Read("csv", "oid,type,value\n" + Lines(5000, [](size_t) { return "x,integer,1\n"; }));
  // The message counts all 5000 rows, although only the first kMaxProblems of their problems are
  // kept.
  EXPECT_EQ(csv.error, "none of the 5000 CSV rows could be used; see the listed problems");
  EXPECT_EQ(csv.problems, kMaxProblems);
}

// Blank lines inside a value are its own; those after it are not.
TEST(SnmpfileLimitsTest, BlankLinesOfAValue) {
  Import r = ParseWalk(
      ".1.3.6.1.2.1.1.1.0 = STRING: \"a\r\n\r\n  \nb\"\n\n\n.1.3.6.1.2.1.1.2.0 = STRING: x\n \n"
      "y\n\n\n",
      nullptr);
  ASSERT_EQ(r.points.size(), 2u);
  // Inside the quotes the empty line and the line of two blanks are kept, and each CR LF becomes a
  // LF.
  EXPECT_EQ(r.points[0].value, "a\n\n  \nb");
  // Without quotes the value runs on over the blank line to "y", but the empty lines after its
  // last text are left off.
  EXPECT_EQ(r.points[1].value, "x\n \ny");
  EXPECT_TRUE(r.problems.empty());
}

}  // namespace
}  // namespace snmp::snmpfile
