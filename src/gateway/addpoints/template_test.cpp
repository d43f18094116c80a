// The workbook template checked from outside: its unpacked parts with xmllint's XPath, and the
// whole workbook opened, filled in and saved by python3-openpyxl, then read back by the upload
// path. Skipped when a tool is missing.
#include "gateway/addpoints/template.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gateway/addpoints/rows.h"
#include "gateway/addpoints/test_fixture.h"

namespace gateway::addpoints {
namespace {

namespace fs = std::filesystem;
using pyjson::Decode;

// The shell's "command -v" exits with 0 only when it finds the tool, and its own output is thrown
// away.
bool Have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The standard output of a command run by the shell (its arguments are our own fixed texts).
std::string Output(const std::string& command) {
  // Stays empty when the shell cannot be started, so the caller's comparison fails on the text.
  // The exit status of the command is not looked at.
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

// Gives each test its own directory. XPath reads from the "x" folder in it, so a test first saves
// the workbook and unzips it there.
class AddPointsTemplatePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place with the name it chose.
    char dir[] = "/tmp/trv-template-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Save(const std::string& bytes, const std::string& name) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // another program opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The XPath value in one unpacked part.
  std::string XPath(const std::string& part, const std::string& expr) {
    // The expression sits in double quotes for the shell, so text inside it has to use single
    // quotes, as in [@name='Types'].
    std::string out =
        Output("xmllint --xpath \"" + expr + "\" " + dir_ + "/x/" + part + " 2>/dev/null");
    // Drops the line end that xmllint prints, so results compare equal to plain literals.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Three IEDs: the fixture's IED under three ids and names.
  static Value ThreeIEDs() {
    // Each copy is a new object, so setting its id and name leaves the fixture's IED alone. The
    // references are not renamed: all three IEDs offer the same ones, such as IED1LD0/CSWI1.Pos,
    // and only the IED id tells their points apart.
    const Value one = (*testing::FixtureIEDs().GetList())[0];
    pyjson::ListPtr list = pyjson::NewList();
    for (int i = 1; i <= 3; ++i) {
      pyjson::ObjectPtr copy = pyjson::NewObject();
      for (const auto& [k, v] : one.GetObject()->entries()) copy->Set(k, v);
      copy->Set("id", "ied-" + std::to_string(i)).Set("name", "IED" + std::to_string(i));
      list->emplace_back(copy);
    }
    return Value(list);
  }

  std::string dir_;
};

// The workbook's elements are in a default namespace, which a bare name in XPath does not match,
// so these compare local names. PX searches the whole part and PC goes one step down. The argument
// must be a string literal, because it is joined to its neighbours at compile time.
#define PX(a) "//*[local-name()='" a "']"
#define PC(a) "*[local-name()='" a "']"

TEST_F(AddPointsTemplatePeer, PartsByXPath) {
  if (!Have("xmllint") || !Have("unzip")) GTEST_SKIP() << "xmllint or unzip missing";
  const Value ieds = ThreeIEDs();
  const std::string path = Save(Template("iec104", Index(*ieds.GetList())), "t.xlsx");
  ASSERT_EQ(std::system(("unzip -q -o " + path + " -d " + dir_ + "/x").c_str()), 0);

  // Types, IEDs and one name for each pair: 2 + 3 IEDs x 9 types = 29.
  EXPECT_EQ(XPath("xl/workbook.xml", "count(" PX("definedName") ")"), "29");
  EXPECT_EQ(XPath("xl/workbook.xml", "string(" PX("definedName") "[@name='Types'])"),
            "Lists!$A$1:$A$9");
  // Three IEDs and the made-up entry below them.
  EXPECT_EQ(XPath("xl/workbook.xml", "string(" PX("definedName") "[@name='IEDs'])"),
            "Lists!$B$1:$B$4");
  // The first IED's double commands: one DPC. Its step positions: none, still row 1.
  EXPECT_EQ(XPath("xl/workbook.xml", "string(" PX("definedName") "[@name='P_1_6'])"),
            "Lists!$H$1:$H$1");
  EXPECT_EQ(XPath("xl/workbook.xml", "string(" PX("definedName") "[@name='P_1_1'])"),
            "Lists!$C$1:$C$1");
  // The pairs start at column C, so the third type of the first IED is in E. Five references fit
  // it.
  EXPECT_EQ(XPath("xl/workbook.xml", "string(" PX("definedName") "[@name='P_1_3'])"),
            "Lists!$E$1:$E$5");
  // The last of the 27 pairs: 2 + 2 x 9 + 8 = 28 counted from 0, which is column AC.
  EXPECT_EQ(XPath("xl/workbook.xml", "string(" PX("definedName") "[@name='P_3_9'])"),
            "Lists!$AC$1:$AC$1");
  EXPECT_EQ(XPath("xl/workbook.xml", "string(" PX("sheet") "[@name='Lists']/@state)"), "hidden");
  EXPECT_EQ(XPath("xl/workbook.xml", "string(" PX("sheet") "[1]/@name)"), "Points");

  const std::string sheet = "xl/worksheets/sheet1.xml";
  EXPECT_EQ(XPath(sheet, "string(" PX("pane") "/@ySplit)"), "1");
  EXPECT_EQ(XPath(sheet, "string(" PX("pane") "/@topLeftCell)"), "A2");
  EXPECT_EQ(XPath(sheet, "string(" PX("pane") "/@activePane)"), "bottomLeft");
  EXPECT_EQ(XPath(sheet, "string(" PX("pane") "/@state)"), "frozen");
  // Type, IED, Point and Address carry one each. Name and Scale have none.
  EXPECT_EQ(XPath(sheet, "count(" PX("dataValidation") ")"), "4");
  // XPath's string() of a missing attribute or element is empty, so "" here means that the part
  // does not hold it.
  const struct {
    const char* sqref;
    const char* type;
    const char* style;  // "" is the default, stop
    const char* formula1;
    const char* formula2;
  } validations[] = {
      {"B2:B5001", "list", "", "Types", ""},
      {"C2:C5001", "list", "", "IEDs", ""},
      {"D2:D5001", "list", "warning", "INDIRECT(\"P_\"&MATCH($C2,IEDs,0)&\"_\"&MATCH($B2,Types,0))",
       ""},
      {"E2:E5001", "whole", "", "1", "16777215"},
  };
  for (const auto& v : validations) {
    const std::string at = PX("dataValidation") "[@sqref='" + std::string(v.sqref) + "']";
    EXPECT_EQ(XPath(sheet, "string(" + at + "/@type)"), v.type) << v.sqref;
    EXPECT_EQ(XPath(sheet, "string(" + at + "/@errorStyle)"), v.style) << v.sqref;
    EXPECT_EQ(XPath(sheet, "string(" + at + "/@allowBlank)"), "1") << v.sqref;
    EXPECT_EQ(XPath(sheet, "string(" + at + "/@showErrorMessage)"), "1") << v.sqref;
    // XPath returns the text with its entities resolved, so the expected formula has plain
    // ampersands.
    EXPECT_EQ(XPath(sheet, "string(" + at + "/" PC("formula1") ")"), v.formula1) << v.sqref;
    EXPECT_EQ(XPath(sheet, "string(" + at + "/" PC("formula2") ")"), v.formula2) << v.sqref;
  }
  // The ampersands of the formula are escaped in the raw XML.
  std::ifstream raw(dir_ + "/x/" + sheet);
  std::stringstream text;
  text << raw.rdbuf();
  EXPECT_NE(text.str().find("INDIRECT(\"P_\"&amp;MATCH($C2,IEDs,0)&amp;\"_\"&amp;MATCH("),
            std::string::npos);
}

TEST_F(AddPointsTemplatePeer, ProjectWithoutIEDs) {
  if (!Have("xmllint") || !Have("unzip")) GTEST_SKIP() << "xmllint or unzip missing";
  const std::string path = Save(Template("modbus", Index(pyjson::List{})), "t.xlsx");
  ASSERT_EQ(std::system(("unzip -q -o " + path + " -d " + dir_ + "/x").c_str()), 0);
  // With no IED there are no pairs, so only Types and IEDs remain, and IEDs covers just the
  // made-up entry in B1.
  EXPECT_EQ(XPath("xl/workbook.xml", "count(" PX("definedName") ")"), "2");
  EXPECT_EQ(XPath("xl/workbook.xml", "string(" PX("definedName") "[@name='IEDs'])"),
            "Lists!$B$1:$B$1");
  const std::string at = PX("dataValidation") "[@sqref='E2:E5001']";
  // Modbus addresses start at 0, while those of iec104 in the test above start at 1.
  EXPECT_EQ(XPath("xl/worksheets/sheet1.xml", "string(" + at + "/" PC("formula1") ")"), "0");
  EXPECT_EQ(XPath("xl/worksheets/sheet1.xml", "string(" + at + "/" PC("formula2") ")"), "65535");
}

TEST_F(AddPointsTemplatePeer, PairsEndAtTheLastColumn) {
  if (!Have("xmllint") || !Have("unzip")) GTEST_SKIP() << "xmllint or unzip missing";
  // 1822 IEDs of 9 types make 16398 pairs; the 16382 columns C to XFD hold the first of them.
  pyjson::List ieds;
  // These IEDs have only an id and a name, so the test is about the number of columns and not
  // about what is in them.
  for (int i = 1; i <= 1822; ++i) {
    ieds.push_back(
        Decode(R"({"id":"i)" + std::to_string(i) + R"(","name":"N)" + std::to_string(i) + R"("})"));
  }
  const std::string path = Save(Template("iec104", Index(ieds)), "t.xlsx");
  ASSERT_EQ(std::system(("unzip -q -o " + path + " -d " + dir_ + "/x").c_str()), 0);
  // The 16382 pairs that have a column, plus Types and IEDs.
  EXPECT_EQ(XPath("xl/workbook.xml", "count(" PX("definedName") ")"), "16384");
  // Pair 16382 is IED 1821's second type; nothing after it.
  EXPECT_EQ(XPath("xl/workbook.xml", "string(" PX("definedName") "[@name='P_1821_2'])"),
            "Lists!$XFD$1:$XFD$1");
  EXPECT_EQ(XPath("xl/workbook.xml", "count(" PX("definedName") "[@name='P_1821_3'])"), "0");
}

TEST_F(AddPointsTemplatePeer, FilledByOpenpyxlAndReadBack) {
  // Debian's interpreter, where scripts/deps puts python3-openpyxl.
  if (std::system("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-openpyxl missing";
  }
  const Value ieds = ThreeIEDs();
  const Index index(*ieds.GetList());
  const std::string path = Save(Template("iec104", index), "t.xlsx");
  const std::string filled = dir_ + "/filled.xlsx";
  // The script checks what a spreadsheet program shows and fills rows from the drop-down lists.
  const std::string script = dir_ + "/fill.py";
  // The rows are appended below the header, as sheet rows 2 to 4. The first takes a double command
  // from the lists and leaves the address empty, the second is a made-up point with its own
  // address and scale, and the third types a reference without the IED name in front. H1 comes
  // from the first IED's list but serves the second, as both have the same references.
  std::ofstream(script) << R"(import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
print(",".join(wb.sheetnames), wb["Lists"].sheet_state, wb.active.title)
ws = wb["Points"]
print([c.value for c in ws[1]], ws.freeze_panes, ws.column_dimensions["D"].width)
print(len(ws.data_validations.dataValidation), wb["How to fill"]["A6"].value)
lists = wb["Lists"]
print(lists["A1"].value, "|", lists["B3"].value, "|", lists["B4"].value, "|", lists["H1"].value)
ws.append(["Breaker", lists["A6"].value, lists["B2"].value, lists["H1"].value, None, None])
ws.append([None, lists["A1"].value, lists["B4"].value, None, 10050, 2])
ws.append(["Power", lists["A3"].value, lists["B1"].value, "LD0/MMXU1.TotW.mag.f", None, 0.5])
wb.save(sys.argv[2])
)";
  const std::string out = Output("/usr/bin/python3 " + script + " " + path + " " + filled);
  // The fourth line has four spaces after the 4: one from print and three that begin the help text
  // itself.
  EXPECT_EQ(out,
            "Points,How to fill,Lists hidden Points\n"
            // Widths are stored with the cell padding, as spreadsheet programs store them.
            "['Name', 'Type', 'IED', 'Point', 'Address', 'Scale'] A2 46.7109375\n"
            "4    Choose the Type and the IED first, then the Point list fills in.\n"
            "Single point (M_SP 1/30) | IED3 | Simulated (made up) | IED1LD0/CSWI1.Pos\n");

  std::ifstream in(filled, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const TableRows t = ReadTable(ReadWorkbook(bytes.str()), "iec104", index);
  EXPECT_EQ(t.columns,
            (std::vector<std::string>{"name", "type", "ied", "point", "address", "scale"}));
  // The list of current points is empty, so no address or id is taken yet and the values expected
  // below do not depend on earlier points.
  const auto rows = CheckRows("iec104", t.rows, t.lines, index, *ieds.GetList(), Decode("[]"));
  ASSERT_EQ(rows.size(), 3u);
  // An empty problem means that the row was accepted. The row number is printed when one was not.
  for (const Result& r : rows) EXPECT_EQ(r.problem, "") << r.number;
  EXPECT_EQ(pyjson::Compact(*rows[0].point->Find("id")),
            "\"ied-2:IED1LD0/CSWI1.Pos:command_double\"");
  // The address was left empty in the sheet, so this one was given by the check. The 10050 below
  // was typed and is kept.
  EXPECT_EQ(rows[0].point->Find("address")->AsInt(), 50001);
  EXPECT_EQ(rows[1].point->Find("id")->AsString(), "own:1");
  EXPECT_EQ(rows[1].point->Find("address")->AsInt(), 10050);
  EXPECT_EQ(rows[1].point->Find("scale")->AsFloat(), 2.0);
  // The reference was typed as LD0/MMXU1.TotW.mag.f and comes back with the IED name in front.
  EXPECT_EQ(rows[2].point->Find("ref")->AsString(), "IED1LD0/MMXU1.TotW.mag.f");
  // Results carry the sheet's row number, header included, so the third data row is 4.
  EXPECT_EQ(rows[2].number, 4);
}

}  // namespace
}  // namespace gateway::addpoints
