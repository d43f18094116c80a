// The master workbook template's unpacked parts checked with xmllint's XPath. Skipped when a
// tool is missing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "gateway/masterpoints/table.h"

namespace gateway::masterpoints {
namespace {

bool Have(const char* tool) {
  // The shell's exit status carries the answer: command -v ends with 0 when the tool can be found,
  // and its own output is thrown away.
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The XPath value in one part (the command holds only our own fixed texts).
std::string XPath(const std::string& file, const std::string& expr) {
  std::string out;
  // The expression stands between double quotes in the shell command, so XPath texts inside it use
  // single quotes; a double quote or a dollar sign would be taken by the shell.
  FILE* p = popen(("xmllint --xpath \"" + expr + "\" " + file + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  pclose(p);
  // One line end is dropped so that the value compares equal to the plain expected text.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

#define PX(a) "//*[local-name()='" a "']"

TEST(MasterTemplatePeer, PartsByXPath) {
  if (!Have("xmllint") || !Have("unzip")) GTEST_SKIP() << "xmllint or unzip missing";
  char tmpl[] = "/tmp/trv-master-template-XXXXXX";
  // mkdtemp writes the final name over the X characters, hence the writable array.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const struct {
    std::string protocol, types, low, high;
  } cases[] = {{"iec104", "Lists!$A$1:$A$14", "1", "16777215"},
               {"modbus", "Lists!$A$1:$A$10", "0", "65535"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    const std::string x = dir + "/" + c.protocol;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // unzip opens it.
    std::ofstream(x + ".xlsx", std::ios::binary) << Template(c.protocol);
    ASSERT_EQ(std::system(("unzip -q -o " + x + ".xlsx -d " + x).c_str()), 0);
    const std::string book = x + "/xl/workbook.xml", sheet = x + "/xl/worksheets/sheet1.xml";
    EXPECT_EQ(XPath(book, "string(" PX("definedName") "[@name='Types'])"), c.types);
    EXPECT_EQ(XPath(book, "string(" PX("sheet") "[@name='Lists']/@state)"), "hidden");
    EXPECT_EQ(XPath(sheet, "string(" PX("pane") "/@topLeftCell)"), "A2");
    EXPECT_EQ(XPath(sheet, "string(" PX("pane") "/@state)"), "frozen");
    // The two rules cover rows 2 to 5001, which is 5000 points below the header row.
    EXPECT_EQ(XPath(sheet, "count(" PX("dataValidation") ")"), "2");
    EXPECT_EQ(XPath(sheet, "string(" PX("dataValidation") "[@sqref='C2:C5001']/@type)"), "list");
    EXPECT_EQ(XPath(sheet, "string(" PX("dataValidation") "[@sqref='C2:C5001']/*[1])"), "Types");
    EXPECT_EQ(XPath(sheet, "string(" PX("dataValidation") "[@sqref='B2:B5001']/@type)"), "whole");
    EXPECT_EQ(XPath(sheet, "string(" PX("dataValidation") "[@sqref='B2:B5001']/*[1])"), c.low);
    EXPECT_EQ(XPath(sheet, "string(" PX("dataValidation") "[@sqref='B2:B5001']/*[2])"), c.high);
    EXPECT_EQ(XPath(sheet, "string(" PX("dataValidation") "[@sqref='B2:B5001']/@error)"),
              "Type a whole number from " + c.low + " to " + c.high + ".");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace gateway::masterpoints
