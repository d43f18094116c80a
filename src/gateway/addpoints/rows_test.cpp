/*
 * Exercises the path from pasted text or workbook bytes to checked rows: text is cut into cells,
 * columns are matched by header or guessed, and the kept rows become numbered results. The fixture
 * holds one set of IEDs and an index built from them; one helper stops once the table is read, the
 * other goes on to the row checks against a current point list. Many results are compared as
 * rendered text, so numbering, allocated addresses, ids and problems are checked together. Row
 * sources are written by hand where the count or the line numbers of visited rows matter, and
 * workbooks are built in memory.
 */
#include "gateway/addpoints/rows.h"

#include <gtest/gtest.h>

#include "apperr/error.h"
#include "gateway/addpoints/test_fixture.h"
#include "xlsx/test_zip.h"

namespace gateway::addpoints {
namespace {

using pyjson::Decode;

TEST(AddPointsRows, SplitText) {
  const struct {
    const char* text;
    Table want;
  } cases[] = {
      {"a\tb,c\n1\t2", {{"a", "b,c"}, {"1", "2"}}},  // a tab anywhere: tabs only
      {"a;b,c\n", {{"a", "b,c"}}},                   // semicolons before commas
      {"a,b\r\n\r\nc", {{"a", "b"}, {"c"}}},         // blank lines are no rows
      {"\xEF\xBB\xBFx,y", {{"x", "y"}}},             // the byte-order mark goes
      {"\"a,b\",c", {{"a,b", "c"}}},
      {"\"a\"\"b\"", {{"a\"b"}}},
      {"a\"b,c", {{"a\"b", "c"}}},      // a quote inside a plain field
      {"\"a\"b\",c", {{"a\"b", "c"}}},  // a lone quote in a quoted one
      {"\"two\nlines\",x\ny", {{"two\nlines", "x"}, {"y"}}},
      {",,", {{"", "", ""}}},
      {"x,\n \n", {{"x", ""}, {" "}}},  // no trimming
      {"\"open", {{"open"}}},
      {"", {}},
  };
  // The input is streamed into the failure message because the cases have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(SplitText(c.text), c.want) << c.text;
}

class AddPointsTable : public ::testing::Test {
 protected:
  TableRows Read(const Table& t) { return ReadTable(t, "iec104", index_); }
  std::vector<Result> Check(const std::string& pasted, const char* current = "[]",
                            const char* protocol = "iec104") {
    const TableRows t = ReadTable(SplitText(pasted), protocol, index_);
    return CheckRows(protocol, t.rows, t.lines, index_, *ieds_.GetList(), Decode(current));
  }
  // Must stay declared before index_: members are initialised in declaration order, and index_ is
  // built from this list.
  Value ieds_ = testing::FixtureIEDs();
  Index index_{*ieds_.GetList()};
};

TEST_F(AddPointsTable, HeadersAndGuesses) {
  TableRows t = Read(SplitText("IOA\tKind\tDevice\tPath\n10001\tsingle\tIED1\tx/y"));
  EXPECT_EQ(t.columns, (std::vector<std::string>{"address", "type", "ied", "point"}));
  // Rows and lines run in parallel, so this assertion also guards the access to rows[0] below.
  ASSERT_EQ(t.lines, std::vector<int64_t>{2});
  EXPECT_EQ(t.rows[0].point, "x/y");
  // Header matching ignores case, outer spaces, underscores and doubled spaces; an unknown header
  // keeps its position with an empty key, so later columns do not shift.
  EXPECT_EQ(Read({{" IED_Name ", "information  object address", "bogus"}}).columns,
            (std::vector<std::string>{"ied", "address", ""}));

  // No cell names a column here, so the row is data as well and its line number is 1, not 2.
  t = Read(SplitText("10001,double,IED1,Q01 open"));
  EXPECT_EQ(t.columns, (std::vector<std::string>{"address", "type", "ied", "name"}));
  EXPECT_EQ(t.lines, std::vector<int64_t>{1});
  // Each key is guessed once: the first number becomes the address and the second gets no key, and
  // likewise "Feeder" becomes the name and "Other" is left out.
  EXPECT_EQ(Read({{"1", "2", "LD0/X.Y", "Feeder", "Other"}}).columns,
            (std::vector<std::string>{"address", "", "point", "name", ""}));
  // The guess is stricter than the reading of a cell: "10 001" is taken for a name here, while a
  // cell under an Address header may hold "10 003" and still be read as a number.
  EXPECT_EQ(Read({{"10 001", ""}}).columns, (std::vector<std::string>{"name", ""}));
  EXPECT_EQ(Read({{"ied-2"}}).columns, std::vector<std::string>{"ied"});

  // Blank pasted lines take no line number; a line of separators does and is dropped.
  t = Read(SplitText("Name,Type\n\na,single\n,\nb,double\n"));
  EXPECT_EQ(t.lines, (std::vector<int64_t>{2, 4}));
  // Cells beyond the header are ignored; a repeated key takes the later cell.
  t = Read({{"Name", "Label"}, {"first", "second", "third"}});
  EXPECT_EQ(t.rows[0].name, "second");
}

// Renders each result as number, kind, "@" and address, then the id and the bracketed problem if
// there are any. A missing address prints as "-". It dereferences the point unchecked, so it
// relies on rows with problems carrying one too.
std::string Lines(const std::vector<Result>& rows) {
  std::string out;
  for (const Result& r : rows) {
    out += std::to_string(r.number) + " " +
           pyjson::Compact(Value(r.point->Find("kind") ? *r.point->Find("kind") : Value())) + "@" +
           (r.point->Has("address") ? pyjson::Compact(*r.point->Find("address")) : "-");
    if (r.point->Has("id")) out += " " + r.point->Find("id")->AsString();
    if (!r.problem.empty()) out += " [" + r.problem + "]";
    out += "\n";
  }
  return out;
}

TEST_F(AddPointsTable, CheckRows) {
  // The existing own:4 at 10001 sets both starting points: new ids go on from own:5, and the first
  // free single address is 10002. Row 3 claims 10003 by typing it, so row 4 gets 10004.
  const char* current = R"([{"id":"own:4","source":"manual","kind":"single","address":10001}])";
  EXPECT_EQ(Lines(Check("Name,Type,IED,Address\n"
                        "A,single,,\n"
                        "B,Single point,own,10 003\n"
                        "C,single,Simulated (made up),\n",
                        current)),
            "2 \"single\"@10002 own:5\n"
            "3 \"single\"@10003 own:6\n"
            "4 \"single\"@10004 own:7\n");

  // Tabs separate the cells here so that the decimal comma in "0,5" stays inside its cell. The
  // first data row also writes the IED in lower case and leaves the IED name off the reference;
  // the id below shows both resolved to the full form.
  auto rows = Check(
      "Type\tIED\tPoint\tScale\tName\n"
      "double\tied1\tLD0/XCBR1.Pos.stVal\t0,5\t\n"
      "command_double\tIED1\tIED1LD0/CSWI1.Pos\t\tMy breaker\n");
  EXPECT_EQ(Lines(rows),
            "2 \"double\"@20001 ied-1:IED1LD0/XCBR1.Pos.stVal:double\n"
            "3 \"command_double\"@50001 ied-1:IED1LD0/CSWI1.Pos:command_double\n");
  EXPECT_EQ(rows[0].point->Find("scale")->AsFloat(), 0.5);
  // With the Name cell empty the description comes from the IED's signal; the next row shows that
  // a typed name wins over it.
  EXPECT_EQ(rows[0].point->Find("description")->AsString(), "Breaker Q0");
  EXPECT_EQ(rows[1].point->Find("description")->AsString(), "My breaker");
  EXPECT_EQ(rows[1].cells->name, "My breaker");
  EXPECT_TRUE(OK(rows));
}

TEST_F(AddPointsTable, TypedAddressesAreClaimedFirst) {
  // Allocating strictly in row order would give row 2 the address 10001 and collide with the one
  // typed in row 3. Ids still follow row order, so row 2 is own:1.
  EXPECT_EQ(Lines(Check("Type,Address\nsingle,\nsingle,10001\n")),
            "2 \"single\"@10002 own:1\n3 \"single\"@10001 own:2\n");
}

TEST_F(AddPointsTable, RowProblems) {
  const auto rows = Check(
      "Type,IED,Point,Address,Scale\n"
      ",,,,\n"  // dropped: an empty row
      "xyz,,,,\n"
      ",,,,2\n"
      "single,,,,0\n"
      "single,,,,abc\n"
      "single,,LD0/X,,\n"
      "single,IED9,,,\n"
      "single,IED1,,,\n"
      "double,IED1,LD0/XCBR1.Pos.stVal,,\n"
      "double,IED1,IED1LD0/XCBR1.Pos.stVal,,\n"
      "single,,,ten,\n"
      "single,,,0,\n"
      "float,IED1,LD0/XCBR1.Pos.stVal,,\n",
      "[]", "iec104");
  std::vector<std::string> problems;
  for (const Result& r : rows) problems.push_back(r.problem);
  EXPECT_EQ(problems,
            (std::vector<std::string>{
                "Row 3: \"xyz\" is not a type here; use one of: Single point; Double point; "
                "Measured value, float; Measured value, scaled; Single command; Double command; "
                "Set point command; Regulating step command; Step position (tap)",
                "Row 4: choose a type",
                "Row 5: the scale must be a number other than 0",
                "Row 6: the scale must be a number other than 0",
                "Row 7: a made-up point has no IED path; write the IED name, or clear the Point "
                "cell",
                "Row 8: this project has no IED called \"IED9\"",
                "Row 9: write which IED1 signal or command this point is (the Point column)",
                "",
                "Row 11: this Double point is already in the list",
                "Row 12: the address must be a whole number",
                "Row 13: the address must be a whole number from 1 to 16777215",
                "Row 14: IED1LD0/XCBR1.Pos.stVal is a Dbpos ST value and does not fit this type",
            }));
  // A row with a problem still shows a point: the built one or a placeholder.
  EXPECT_EQ(pyjson::Compact(Value(rows[1].point)), R"({"kind":"","description":""})");
  // Index 7 is Row 10, the one good row: it keeps its point and address although a later row
  // repeats it.
  EXPECT_EQ(rows[7].point->Find("address")->AsInt(), 20001);
  EXPECT_EQ(rows[7].problem, "");
}

TEST_F(AddPointsTable, RuleProblemsComeFromTheBatchCheck) {
  auto rows = Check("Type,IED,Point\ncommand_step,IED1,IED1LD0/ATCC1.TapChg\n", "[]", "modbus");
  // Stops the test here if the count is wrong, as rows[0] is read next.
  ASSERT_EQ(rows.size(), 1u);
  // Modbus has no regulating step type: the row names the type as it is written.
  EXPECT_TRUE(rows[0].problem.starts_with("Row 2: \"command_step\" is not a type here"))
      << rows[0].problem;
  rows =
      Check("Type,IED,Point,Address\ncommand_setpoint,IED1,IED1LD0/GGIO1.ISCSO,\n", "[]", "dnp3");
  EXPECT_TRUE(OK(rows)) << rows[0].problem;
}

// The reading stops at the first filled row past the room: no row after it is visited, rows with
// no mapped cell cost nothing, and a sheet whose row 1 is left out has no header to read by.
TEST_F(AddPointsTable, ReadingStopsPastTheRoom) {
  Table table{{"Name"}};
  // Even rows fill the Name column; odd rows leave it empty and put text only in the second cell,
  // which has no header, so they count as empty.
  for (int i = 0; i < 10; ++i) table.push_back({i % 2 ? "" : "p", "note"});
  int visited = 0;
  // Wraps the table's source to count the rows handed over. It captures the table and the counter
  // by reference, and lets what the reader throws pass through, which is what ends the loop early.
  const RowSource counted = [&](const RowFn& each) {
    TableSource(table)([&](int64_t line, std::vector<std::string>& cells) {
      ++visited;
      each(line, cells);
    });
  };
  // Exactly as many filled rows as the room is no error; only one more would throw.
  EXPECT_EQ(ReadTable(counted, "iec104", index_, 5).rows.size(), 5u);
  // The read above went through the whole table, so the count starts afresh.
  visited = 0;
  try {
    ReadTable(counted, "iec104", index_, 3);
    ADD_FAILURE() << "read";
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.message(), kTooManyRows);
  }
  EXPECT_EQ(visited, 8);  // the title, three points and their blank rows, then the fourth point
  const RowSource from_row_two = [](const RowFn& each) {
    std::vector<std::string> cells{"Name"};
    each(2, cells);
    // The callback may have taken the cells, so they are assigned anew before the next row.
    cells = {"p"};
    each(3, cells);
  };
  const TableRows t = ReadTable(from_row_two, "iec104", index_);
  EXPECT_TRUE(t.columns.empty());
  EXPECT_TRUE(t.rows.empty());
  // A pasted row keeps no more cells than a sheet has columns.
  EXPECT_EQ(SplitText(std::string(100000, ',')).at(0).size(), kMaxPastedCells);
  // The size is checked in the call itself, before the returned source is run; exactly the limit
  // is still accepted.
  EXPECT_THROW(PastedRows(std::string(kMaxPasteBytes + 1, 'x')), apperr::Error);
  EXPECT_NO_THROW(PastedRows(std::string(kMaxPasteBytes, 'x')));
}

TEST(AddPointsWorkbook, ReadsPointsElseTheFirstSheet) {
  using xlsx::testing::MakeWorkbook;
  using xlsx::testing::SheetXML;
  const std::string other = SheetXML("<row><c t=\"inlineStr\"><is><t>other</t></is></c></row>");
  // Row 1 and cell A2 are left out of the XML, so the expected table has an empty first row and an
  // empty first cell that keep "p" at B2.
  const std::string points =
      SheetXML("<row r=\"2\"><c r=\"B2\" t=\"inlineStr\"><is><t>p</t></is></c></row>");
  EXPECT_EQ(ReadWorkbook(MakeWorkbook({{"Other", other}, {"Points", points}})),
            (Table{{}, {"", "p"}}));
  EXPECT_EQ(ReadWorkbook(MakeWorkbook({{"Other", other}})), (Table{{"other"}}));
  // Inputs that fail in different ways must end in the same error kind and text, so no
  // reader-specific error gets out.
  for (const std::string& bad :
       {std::string("not a zip"), MakeWorkbook({}), xlsx::testing::SharedStringBomb()}) {
    try {
      ReadWorkbook(bad);
      ADD_FAILURE() << "read";
    } catch (const apperr::Error& e) {
      EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
      EXPECT_EQ(e.message(), kWorkbookError);
    }
  }
  // Every row comes back: the callers' own limits count the filled rows.
  std::string many;
  // 6000 rows lie above the 5000 points a gateway holds, which shows that reading a workbook
  // applies no such limit by itself.
  for (int i = 1; i <= 6000; ++i) {
    many += "<row r=\"" + std::to_string(i) + "\"><c r=\"A" + std::to_string(i) + "\"><v>" +
            std::to_string(i) + "</v></c></row>";
  }
  const Table rows = ReadWorkbook(MakeWorkbook({{"Points", SheetXML(many)}}));
  ASSERT_EQ(rows.size(), 6000u);
  // Cells stored as numbers come back as text.
  EXPECT_EQ(rows.back(), std::vector<std::string>{"6000"});
}

}  // namespace
}  // namespace gateway::addpoints
