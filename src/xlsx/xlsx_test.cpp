#include "xlsx/xlsx.h"

#include <gtest/gtest.h>

#include "xlsx/test_zip.h"

namespace xlsx {
namespace {

using testing::MakeWorkbook;
using testing::MakeZip;
using testing::SheetXML;

TEST(Xlsx, ColumnLetters) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "A"}, {25, "Z"}, {26, "AA"}, {28, "AC"}, {701, "ZZ"}, {702, "AAA"}, {16383, "XFD"}};
  for (const auto& [n, letters] : cases) EXPECT_EQ(ColumnLetters(n), letters) << n;
}

TEST(Xlsx, WrittenWorkbookReadsBack) {
  Writer w;
  const int points = w.AddSheet("Points");
  const int lists = w.AddSheet("Lists");
  w.Text(points, 0, 0, "Name", true);
  w.Text(points, 0, 5, "=1+1");  // a text, never a formula
  w.Text(points, 3, 1, "10001");
  w.Text(lists, 0, 0, "\u00e4 & <b>");
  w.DefineName("Types", "Lists!$A$1:$A$1");
  w.Validate(points, 1, 1, 5000, 1,
             {Validation::Type::kList, "Types", 0, 0, Validation::Style::kStop, true, "Type",
              "Pick a type."});
  w.FreezeFirstRow(points);
  w.Hide(lists);
  w.Activate(points);
  const std::string bytes = w.Bytes();
  EXPECT_THROW(w.Bytes(), Error);

  Reader r(bytes);
  EXPECT_EQ(r.Sheets(), (std::vector<std::string>{"Points", "Lists"}));
  const Table rows = r.Rows("Points");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Name", "", "", "", "", "=1+1"}));
  EXPECT_TRUE(rows[1].empty());
  EXPECT_EQ(rows[3], (std::vector<std::string>{"", "10001"}));
  EXPECT_EQ(r.Rows("Lists")[0][0], "\u00e4 & <b>");
  EXPECT_THROW(r.Rows("Nope"), Error);
}

TEST(Xlsx, CellTypesAndGaps) {
  const std::string shared =
      "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<si><t>plain</t></si><si><r><t>ri</t></r><r><rPr/><t>ch</t></r></si></sst>";
  const std::string sheet = SheetXML(
      "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v></c><c r=\"C2\" t=\"inlineStr\"><is><t>in</t></is>"
      "</c><c t=\"b\"><v>1</v></c><c r=\"F2\"><v>10001</v></c><c t=\"n\"><v>0.5</v></c>"
      "<c t=\"str\"><f>A1</f><v>calc</v></c><c t=\"s\"><v>0</v></c><c><v>1.0E3</v></c></row>"
      "<row><c r=\"B3\"/></row>");
  Reader r(MakeWorkbook({{"First", sheet}}, shared));
  const Table rows = r.Rows("First");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].empty());
  EXPECT_EQ(rows[1], (std::vector<std::string>{"rich", "", "in", "TRUE", "", "10001", "0.5", "calc",
                                               "plain", "1000"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"", ""}));
}

TEST(Xlsx, HostileUploadsAreRefused) {
  const std::string huge(33u << 20, '\0');  // deflates to a few kilobytes
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 10001; ++i) many.push_back({"f" + std::to_string(i), ""});
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"not a ZIP", "PK\x03\x04 nothing of the sort"},
      {"empty", ""},
      {"no workbook part", MakeZip({{"a.txt", "x"}})},
      {"a bomb", MakeWorkbook({{"Points", SheetXML("<row><c t=\"inlineStr\"><is><t>" + huge +
                                                   "</t></is></c></row>")}})},
      {"too many entries", MakeZip(many)},
      {"a shared-string bomb", testing::SharedStringBomb()},
      {"an entity declaration",
       MakeWorkbook({{"Points",
                      "<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY x \"y\">]>"
                      "<worksheet><sheetData/></worksheet>"}})},
      {"deep nesting", MakeWorkbook({{"Points",
                                      [] {
                                        std::string deep;
                                        for (int i = 0; i < 1100000; ++i) deep += "<a>";
                                        return deep;
                                      }()}})},
      {"a missing shared string",
       MakeWorkbook({{"Points", SheetXML("<row><c t=\"s\"><v>0</v></c></row>")}})},
      {"rows out of order", MakeWorkbook({{"Points", SheetXML("<row r=\"3\"/><row r=\"2\"/>")}})},
      {"a row beyond the format", MakeWorkbook({{"Points", SheetXML("<row r=\"1048577\"/>")}})},
      {"a cell beyond XFD", MakeWorkbook({{"Points", SheetXML("<row><c r=\"XFE1\"/></row>")}})},
      {"too many gap cells", MakeWorkbook({{"Points",
                                            [] {
                                              std::string rows;
                                              for (int i = 1; i <= 200; ++i) {
                                                rows += "<row r=\"" + std::to_string(i) +
                                                        "\"><c r=\"XFD" + std::to_string(i) +
                                                        "\"/></row>";
                                              }
                                              return SheetXML(rows);
                                            }()}})},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(
        {
          Reader r(c.bytes);
          r.Rows("Points");
        },
        Error)
        << c.what;
  }
}

}  // namespace
}  // namespace xlsx
