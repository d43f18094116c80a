/*
 * Checks the writer and the reader against each other, and the reader against hand-made parts. The
 * first tests write workbooks with Writer, or wrap raw sheet XML with MakeWorkbook, and compare
 * the table that Rows gives. The hostile cases expect Error from either opening or reading. The
 * memory tests run the read through InChild, which brings back how it ended and by how much the
 * peak memory grew, so that a refusal that comes too late fails as well. Several inputs are sized
 * to stay under one limit of xlsx.h and break another, so changing a limit there means working out
 * these sizes again.
 */
#include "xlsx/xlsx.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "base/test_peak.h"
#include "xlsx/test_zip.h"

namespace xlsx {
namespace {

using testing::MakeWorkbook;
using testing::MakeZip;
using testing::SheetXML;

TEST(Xlsx, ColumnLetters) {
  // The cases sit on both sides of each change of length: 26 one-letter and 676 two-letter names
  // make 702, so 701 is "ZZ" and 702 is "AAA". 16383 is the last column below kMaxColumns.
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
  // Rows 1 and 2 and column A of this row are left unwritten, so the read has to fill them: four
  // rows, with an empty text before "10001".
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
  // The first call closed the book, so a second one must throw rather than give empty bytes.
  EXPECT_THROW(w.Bytes(), Error);

  Reader r(bytes);
  // Hiding a sheet does not take it out of the list.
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
  // String 1 is split into two formatted runs, which must be joined to "rich".
  const std::string shared =
      "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<si><t>plain</t></si><si><r><t>ri</t></r><r><rPr/><t>ch</t></r></si></sst>";
  // Cells without a reference follow on from the one before: the boolean after C2 is D2, and F2
  // then leaves E2 as a gap. The row without a number comes after row 2 and so is row 3.
  const std::string sheet = SheetXML(
      "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v></c><c r=\"C2\" t=\"inlineStr\"><is><t>in</t></is>"
      "</c><c t=\"b\"><v>1</v></c><c r=\"F2\"><v>10001</v></c><c t=\"n\"><v>0.5</v></c>"
      "<c t=\"str\"><f>A1</f><v>calc</v></c><c t=\"s\"><v>0</v></c><c><v>1.0E3</v></c></row>"
      "<row><c r=\"B3\"/></row>");
  Reader r(MakeWorkbook({{"First", sheet}}, shared));
  const Table rows = r.Rows("First");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].empty());
  // 1.0E3 comes out as 1000, while 0.5 and 10001 stay as written.
  EXPECT_EQ(rows[1], (std::vector<std::string>{"rich", "", "in", "TRUE", "", "10001", "0.5", "calc",
                                               "plain", "1000"}));
  // The cell B3 holds nothing but still counts, and A3 before it is filled in, so the row has two
  // empty texts.
  EXPECT_EQ(rows[2], (std::vector<std::string>{"", ""}));
}

TEST(Xlsx, HostileUploadsAreRefused) {
  // 33 MiB is one more than kMaxPartBytes, so the part is too large unpacked however small it is
  // in the archive.
  const std::string huge(33u << 20, '\0');  // deflates to a few kilobytes
  std::vector<std::pair<std::string, std::string>> many;
  // One entry more than kMaxEntries.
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
                                        // The tags are left open. 1,100,000 of them take 3.3 MB
                                        // and stay below kMaxElements (4,194,304), so neither the
                                        // size limit nor the element limit accounts for the
                                        // refusal.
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
                                              // One cell at XFD makes the reader fill 16,383 gaps
                                              // before it. 128 such rows reach kMaxCells exactly
                                              // (128 * 16,384 = 2,097,152), and the 129th goes
                                              // over it.
                                              for (int i = 1; i <= 200; ++i) {
                                                rows += "<row r=\"" + std::to_string(i) +
                                                        "\"><c r=\"XFD" + std::to_string(i) +
                                                        "\"/></row>";
                                              }
                                              return SheetXML(rows);
                                            }()}})},
  };
  for (const auto& c : cases) {
    // Opening and reading stand in one block because a case may be refused at either step. A bare
    // Reader would not do for faults inside a sheet, which may show up just when its rows are
    // read.
    EXPECT_THROW(
        {
          Reader r(c.bytes);
          r.Rows("Points");
        },
        Error)
        << c.what;
  }
}

// The streamed reading gives what the tree gave: the first <v> and <is> of a cell, the text of
// an element up to its first child, references, CDATA and comments inside texts.
TEST(Xlsx, TextsReadAsTheyDid) {
  // Gives four strings. String 0 joins its two texts to "a&b<c>d"; 1 is empty but keeps its
  // number; 2 takes "e", stops at <x/>, and adds "gi" from the run, skipping <other>. The <si>
  // inside <x> is not counted, so the last one is number 3, "j", without the text in <rPr>.
  const std::string shared =
      "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<si><t>a&amp;b<![CDATA[<c>]]></t><t>d</t></si><si/><si><t>e<x/>f</t><r><t>g<!--h-->i</t>"
      "</r><other><t>no</t></other></si><x><si><t>no</t></si></x><si><r><rPr><t>no</t></rPr>"
      "<t>j</t></r></si></sst>";
  // Elements count just where the format puts them. The <v> and <row> inside <x> are passed over,
  // and the cell inside <x> takes up no column, so "7" comes first in its row. A second <v> or
  // <is> is ignored: 12 and "kl" remain. A boolean without a value is an empty text, not FALSE.
  const std::string sheet = SheetXML(
      "<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c><c t=\"s\"><v>2</v></c>"
      "<c t=\"s\"><v>3</v></c><c><v>12<x/>34</v><v>56</v></c><c t=\"inlineStr\"><is><t>k</t>"
      "<r><t>l</t></r></is><is><t>no</t></is></c><c t=\"e\"><x><v>no</v></x><v>#N/A</v></c>"
      "<c t=\"b\"/><c t=\"b\"><v>0</v></c></row>"
      "<x><row><c><v>no</v></c></row></x><row><x><c><v>no</v></c></x><c><v>7</v></c></row>");
  // The sheet asked for is the second one, after an empty sheet, so the lookup must go by name and
  // not take the first part.
  const Table rows =
      Reader(MakeWorkbook({{"S", SheetXML("") + ""}, {"T", sheet}}, shared)).Rows("T");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{"a&b<c>d", "", "egi", "j", "12", "kl", "#N/A", "", "FALSE"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"7"}));
}

// A points workbook as the template gives it, filled in: 5,000 rows of texts through the
// shared-string table, numbers, and a large hidden list sheet.
TEST(Xlsx, RealPointsWorkbookReads) {
  Writer w;
  const int points = w.AddSheet("Points");
  const int lists = w.AddSheet("Lists");
  const char* header[] = {"Name", "Type", "IED", "Point", "Address", "Scale"};
  for (int c = 0; c < 6; ++c) w.Text(points, 0, c, header[c], true);
  Table want{{"Name", "Type", "IED", "Point", "Address", "Scale"}};
  for (int r = 1; r <= 5000; ++r) {
    const std::string ied = "IED" + std::to_string(r % 40 + 1);
    std::vector<std::string> row{"Point " + std::to_string(r),
                                 r % 2 ? "single" : "measured",
                                 ied,
                                 ied + "LD0/GGIO1.Ind" + std::to_string(r) + ".stVal",
                                 std::to_string(1000 + r),
                                 r % 3 ? "" : "0.5"};
    // A row read back ends at its last written cell, so a blank scale must not be expected as a
    // trailing empty text. Row 1 has five cells, row 3 has six with "0.5".
    if (row.back().empty()) row.pop_back();
    for (size_t c = 0; c < row.size(); ++c) w.Text(points, r, static_cast<int64_t>(c), row[c]);
    want.push_back(row);
  }
  // One cell per row in columns 0 to 6, so up to six gaps are filled before it. That makes about
  // 400,000 cells, well below kMaxCells.
  for (int r = 0; r < 100000; ++r) {
    w.Text(lists, r, r % 7,
           "IED" + std::to_string(r % 97) + "LD0/MMXU1.TotW.mag.f" + std::to_string(r));
  }
  w.Validate(points, 1, 1, 5000, 1,
             {Validation::Type::kList, "Lists!$A$1:$A$9", 0, 0, Validation::Style::kStop, true,
              "Type", "Pick a type."});
  w.FreezeFirstRow(points);
  w.Hide(lists);
  // Validation, frozen row and hidden sheet are set before this, so the read also shows that their
  // markup does not disturb the cells.
  Reader r(w.Bytes());
  EXPECT_EQ(r.Rows("Points"), want);
  EXPECT_EQ(r.Rows("Lists").size(), 100000u);
}

using base::testing::Outcome;

// How a read ended: 'r' refused with Error, 'a' accepted, 'x' another exception.
Outcome InChild(const std::function<void()>& read) {
  // Just Error becomes 'r'. Another exception passes through to the base helper, so a crash-like
  // failure cannot be taken for a refusal.
  return base::testing::InChild([&] {
    try {
      read();
    } catch (const Error&) {
      return 'r';
    }
    return 'a';
  });
}

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  // The pieces add up to tens of megabytes, so the room is taken once instead of by repeated
  // copying.
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// Left open: whoever uses it appends the items and "</sst>".
const std::string kSST =
    "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";

// Small uploads that unpack to parts of millions of elements, and parts of the most text the
// caps let through: each refused with the workbook's Error (or read, for the big real-shaped
// sheet) while the reader's peak stays far below what a tree of the part took.
TEST(XlsxMemory, HostilePartsAreRefusedWithinBounds) {
  constexpr long kBoundMiB = 300;
  // Refers to string 0, so the read has a use for the shared strings that the case is about.
  const std::string first_shared = SheetXML("<row><c t=\"s\"><v>0</v></c></row>");
  std::string distinct = kSST, names;
  for (int i = 0; i < 1000; ++i) {
    std::string text = std::to_string(i) + ":";
    // Pads to exactly 32,768 bytes. The number in front keeps the strings distinct, although the
    // letters repeat after 26. A thousand of them make 32,768,000 bytes, just under kMaxPartBytes
    // with their tags, but the cells that name them double the text and take the sum over it.
    text.resize(32768, static_cast<char>('a' + i % 26));
    distinct += "<si><t>" + text + "</t></si>";
    names += "<row><c t=\"s\"><v>" + std::to_string(i) + "</v></c></row>";
  }
  distinct += "</sst>";
  std::string attrs = "<worksheet";
  // Each name is new, since a repeated attribute would not be well-formed XML. The tag ends near
  // 30 MiB, under the limit for a part, and counts as a single element, so the element limit does
  // not stop it.
  for (int i = 0; attrs.size() < (30u << 20); ++i) attrs += " a" + std::to_string(i) + "=\"\"";
  attrs += "/>";
  std::string decls;
  // 250 open elements inside one another, each binding the same 999 prefixes to a URI of its own:
  // 249,750 declarations in scope at the deepest point, none a repeat of the one outside it.
  for (int d = 0; d < 250; ++d) {
    decls += "<w";
    for (int i = 0; i < 999; ++i)
      decls += " xmlns:p" + std::to_string(i) + "=\"u" + std::to_string(d) + "\"";
    decls += ">";
  }
  // A little over a million different names, fewer than kMaxElements, so this one is accepted and
  // shows what the names alone cost.
  std::string names_each;
  for (int i = 0; names_each.size() < (12u << 20); ++i)
    names_each += "<n" + std::to_string(i) + "/>";
  // The repeated pieces stay just under the 33,554,432 bytes of a part: 8,300,000 times "<x/>" is
  // 33,200,000, so the element limit has to refuse it. The inline texts take 1,048 bytes a row
  // with markup, 33,536,000 for 32,000 rows, and are still accepted. The empty cells come to
  // 3,276,800, too few for the element limit but over kMaxCells.
  const struct {
    const char* what;
    std::string bytes;
    char how;
  } cases[] = {
      {"6.5 million empty shared strings",
       MakeWorkbook({{"Points", first_shared}}, kSST + Repeat("<si/>", 6500000) + "</sst>"), 'r'},
      {"8.3 million empty elements in a sheet",
       MakeWorkbook({{"Points", SheetXML(Repeat("<x/>", 8300000))}}), 'r'},
      {"1,000 distinct 32 KB shared strings", MakeWorkbook({{"Points", SheetXML(names)}}, distinct),
       'r'},
      {"millions of empty cells",
       MakeWorkbook(
           {{"Points", SheetXML(Repeat("<row>" + Repeat("<c/>", 16384) + "</row>", 200))}}),
       'r'},
      {"millions of empty rows", MakeWorkbook({{"Points", SheetXML(Repeat("<row/>", 5500000))}}),
       'r'},
      {"deep nesting", MakeWorkbook({{"Points", Repeat("<a>", 11000000)}}), 'r'},
      {"a tag of millions of attributes", MakeWorkbook({{"Points", attrs}}), 'r'},
      {"nested namespace declarations", MakeWorkbook({{"Points", decls}}), 'r'},
      {"millions of distinct names", MakeWorkbook({{"Points", "<w>" + names_each + "</w>"}}), 'a'},
      {"the most inline text a sheet holds",
       MakeWorkbook({{"Points", SheetXML(Repeat("<row><c t=\"inlineStr\"><is><t>" +
                                                    std::string(1000, 'x') + "</t></is></c></row>",
                                                32000))}}),
       'a'},
      {"a shared-string bomb", testing::SharedStringBomb(), 'r'},
  };
  for (const auto& c : cases) {
    const auto began = std::chrono::steady_clock::now();
    const Outcome o = InChild([&] { Reader(c.bytes).Rows("Points"); });
    EXPECT_EQ(o.how, c.how) << c.what;
    // A negative growth would slip through the upper bound, so it is ruled out separately.
    EXPECT_GE(o.grown_mib, 0) << c.what;
    EXPECT_LT(o.grown_mib, kBoundMiB) << c.what;
    std::printf("%-40s %c, peak grew by %ld MiB (%zu bytes uploaded, %lld ms)\n", c.what, o.how,
                o.grown_mib, c.bytes.size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - began)
                                           .count()));
  }
}

// Four uploads at once wait for each other rather than add up.
TEST(XlsxMemory, ConcurrentReadsDoNotAddUp) {
  // The same bound as for one read, although four run here: if their memory added up, it would
  // show against this number.
  constexpr long kBoundMiB = 300;
  std::string distinct = kSST, names;
  for (int i = 0; i < 1000; ++i) {
    std::string text = std::to_string(i) + ":";
    text.resize(32768, static_cast<char>('a' + i % 26));
    distinct += "<si><t>" + text + "</t></si>";
    names += "<row><c t=\"s\"><v>" + std::to_string(i) + "</v></c></row>";
  }
  // The same kind of workbook as the 32 KB strings above, refused late, after much of its text has
  // been read.
  const std::string heavy = MakeWorkbook({{"Points", SheetXML(names)}}, distinct + "</sst>");
  const Outcome o = InChild([&] {
    std::vector<std::thread> readers;
    int refused = 0;
    std::mutex m;
    for (int i = 0; i < 4; ++i) {
      readers.emplace_back([&] {
        // Caught inside the thread, because an exception that leaves a thread's function ends the
        // process.
        try {
          Reader(heavy).Rows("Points");
        } catch (const Error&) {
          // The reads take turns, but the handlers run after them and may overlap, so the count
          // has its own lock.
          const std::lock_guard<std::mutex> lock(m);
          ++refused;
        }
      });
    }
    for (auto& t : readers) t.join();
    // Turns the count into the outcome: 'r' comes back just when all four were refused, and 'a' if
    // one got through. The threads are joined by then, so no lock is needed.
    if (refused == 4) throw Error("all refused");
  });
  EXPECT_EQ(o.how, 'r');
  EXPECT_LT(o.grown_mib, kBoundMiB);
  std::printf("four at once: peak grew by %ld MiB\n", o.grown_mib);
}

}  // namespace
}  // namespace xlsx
