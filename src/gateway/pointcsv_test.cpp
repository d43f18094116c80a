/*
 * Checks the CSV export and import of the point list against whole expected texts. JSON texts are
 * decoded into lists, and the helpers Export and Import turn the result or the failure into one
 * string, so that success and error cases are compared in the same way. The cases fix the column
 * order, the sorting, the exact scale text, the header matching and the wording of each problem.
 * Expected rows therefore change together with any change in key order or message text.
 */
#include "gateway/pointcsv.h"

#include <gtest/gtest.h>

#include <string>

#include "gateway/internal.h"
#include "gateway/test_util.h"
#include "tools/pycsv/pycsv.h"

namespace gateway {
namespace {

using pyjson::Decode;
using testing::Outcome;

// The second name holds a comma and quotes to force CSV quoting, and the third IED has a number as
// its id to take the path of ids that are not texts.
const char* kIEDs = R"([{"id":"i1","name":"Bay 1"},{"id":"i2","name":"Bay, \"2\""},
                        {"id":7,"name":"numbered"}])";

std::string Export(const std::string& points, const char* ieds = kIEDs) {
  // Outcome gives the exported text, or a failure as text such as KeyError: 'kind'.
  return Outcome([&] { return ExportCSV(*Decode(points).AsList(), *Decode(ieds).AsList()); });
}

TEST(PointCSV, ExportColumnsAndOrder) {
  // The double comes first because kinds sort by text. Within single the address true counts as 1,
  // so the order is True, 2, 7. The unknown IED id gone stays as it is, and the missing scale of
  // that point becomes 1.
  EXPECT_EQ(Export(R"([
      {"kind":"double","address":5,"ied":"i1","ref":"LD/X.Pos.stVal","scale":1.0,"description":"a, b"},
      {"kind":"single","address":7,"ied":"i2","ref":"LD/Y","scale":0.5,"description":"say \"hi\""},
      {"kind":"single","address":2,"ied":"gone","ref":"LD/Z","description":"two\nlines"},
      {"kind":"single","address":true,"ied":7,"ref":3,"scale":1234567.0}])"),
            "type,address,ied,reference,scale,description\r\n"
            "double,5,Bay 1,LD/X.Pos.stVal,1,\"a, b\"\r\n"
            "single,True,7,3,1234567.0,\r\n"
            "single,2,gone,LD/Z,1,\"two\nlines\"\r\n"
            "single,7,\"Bay, \"\"2\"\"\",LD/Y,0.5,\"say \"\"hi\"\"\"\r\n");
}

TEST(PointCSV, ExportOwnAndTypedColumns) {
  // One own point adds four columns and one set point two more, so the plain IED point ends in six
  // empty cells. A null id is written as None but a null value as an empty cell, and the word
  // order 7 is dropped because it is not a text.
  EXPECT_EQ(Export(R"([
      {"kind":"single","address":1,"ied":"i1","ref":"LD/A","description":"ied point"},
      {"id":"own:1","kind":"command_step","source":"manual","ied":"","ref":"","address":50001,
       "scale":1.0,"description":"tap","value":"higher","target":"own:2"},
      {"id":null,"kind":"float","source":"manual","ied":"","ref":"","address":30001,
       "scale":1e20,"value":null},
      {"kind":"command_setpoint","source":"manual","ied":"","ref":"","address":55001,
       "format":"scaled","word_order":7,"value":2.5}])"),
            "type,address,ied,reference,scale,description,source,value,id,target,format,"
            "word_order\r\n"
            "command_setpoint,55001,,,1,,manual,2.5,,,scaled,\r\n"
            "command_step,50001,,,1,tap,manual,higher,own:1,own:2,,\r\n"
            "float,30001,,,1e+20,,manual,,None,,,\r\n"
            "single,1,Bay 1,LD/A,1,ied point,,,,,,\r\n");
}

// The short form is kept where it reads back as the same float: 123456.0 gives 123456. Seven
// digits do not fit it, so 1234567 gives 1234567.0. The tiny 1.5e-320 has so few bits left that
// 1.49998e-320 is the same float.
TEST(PointCSV, ScaleCellReadsBackExactly) {
  const struct {
    const char* scale;
    const char* cell;
  } cases[] = {
      {"0.5", "0.5"},
      {"1", "1"},
      {"1.0", "1"},
      {"1234567.0", "1234567.0"},
      {"1234567", "1234567.0"},
      {"123456.0", "123456"},
      {"0.1", "0.1"},
      {"1e-7", "1e-07"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"true", "1"},
      {"-2.5e300", "-2.5e+300"},
      {"1.5e-320", "1.49998e-320"},
  };
  for (const auto& c : cases) {
    const std::string csv =
        Export(std::string(R"([{"kind":"float","address":1,"ied":"","ref":"",)") + R"("scale":)" +
               c.scale + "}]");
    // Cuts off the header row. The remaining cells are kind, address, an empty IED, an empty
    // reference, the scale and an empty description.
    EXPECT_EQ(csv.substr(csv.find("\r\n") + 2), std::string("float,1,,,") + c.cell + ",\r\n")
        << c.scale;
  }
}

// The cases also fix the order of the checks: kind and address are tested before any row is
// written, and then ied, ref and scale fail in that order. The last two show that the IED list is
// read even when there are no points.
TEST(PointCSV, ExportFailures) {
  const struct {
    const char* points;
    const char* ieds;
    const char* want;
  } cases[] = {
      {R"([{"kind":5,"address":1}])", "[]",
       "TypeError: '<' not supported between instances of 'int' and 'int'"},
      {R"([{"kind":"single","address":1.0}])", "[]",
       "TypeError: '<' not supported between instances of 'str' and 'float'"},
      {R"([{"address":1}])", "[]", "KeyError: 'kind'"},
      {R"([3])", "[]", "TypeError: 'int' object is not subscriptable"},
      {R"([{"kind":"single","address":1,"ref":""}])", "[]", "KeyError: 'ied'"},
      {R"([{"kind":"single","address":1,"ied":[1],"ref":""}])", "[]",
       "TypeError: unhashable type: 'list'"},
      {R"([{"kind":"single","address":1,"ied":""}])", "[]", "KeyError: 'ref'"},
      {R"([{"kind":"single","address":1,"ied":"","ref":"","scale":"2"}])", "[]",
       "Error: Unknown format code 'g' for object of type 'str'"},
      {R"([{"kind":"single","address":1,"ied":"","ref":"","scale":null}])", "[]",
       "TypeError: unsupported format string passed to NoneType.__format__"},
      {"[]", R"([{"name":"x"}])", "KeyError: 'id'"},
      {"[]", R"([{"id":{},"name":"x"}])", "TypeError: unhashable type: 'dict'"},
  };
  for (const auto& c : cases) EXPECT_EQ(Export(c.points, c.ieds), c.want) << c.points;
}

TEST(PointCSV, HeaderRule) {
  using internal::HeaderIs;
  EXPECT_TRUE(HeaderIs("Type", "type"));
  // The ideographic space and the control character 1F count as white space and are trimmed.
  EXPECT_TRUE(HeaderIs(" \t ADDRESS\u3000\x1f", "address"));
  EXPECT_TRUE(HeaderIs("Ied", "ied"));
  EXPECT_TRUE(HeaderIs("\u212A", "k"));  // the Kelvin sign
  EXPECT_FALSE(HeaderIs("Typ\u00e9", "type"));
  // Case is folded for ASCII and the Kelvin sign; a fullwidth letter is not taken for its ASCII
  // twin.
  EXPECT_FALSE(HeaderIs("\uff34ype", "type"));  // fullwidth T
  EXPECT_FALSE(HeaderIs("ty pe", "type"));
  EXPECT_FALSE(HeaderIs("types", "type"));
  EXPECT_FALSE(HeaderIs("typ", "type"));
  EXPECT_FALSE(HeaderIs("", "type"));
}

// The imported points (compact), then the problems.
std::string Import(const std::string& text, const char* ieds = kIEDs) {
  return Outcome([&] {
    ImportedPoints r;
    try {
      r = ImportCSV(text, *Decode(ieds).AsList());
    } catch (const tools::pycsv::Error& e) {
      // The CSV reader has its own error type; the prefix tells its failures from those of the
      // import itself.
      return "reader: " + e.Text();
    }
    std::string out;
    for (const Value& p : *r.points) out += pyjson::Compact(p) + "\n";
    for (const auto& p : r.problems) out += "! " + p + "\n";
    return out;
  });
}

TEST(PointCSV, ImportRowsAndProblems) {
  EXPECT_EQ(
      Import("\xEF\xBB\xBF\xEF\xBB\xBFTYPE, Address ,IED,Reference\n"
             "single,10001,Bay 1,LD/A\r\n"
             "\n"
             " , ,\t,\n"
             "Single,1,Bay 1,LD/A\n"
             "double,2,Nobody,LD/B\n"
             "float,x,Bay 1,LD/C\n"
             "float,3,Bay 1,LD/C,big\n"
             "float,\uff14_2, Bay 1 , LD/M ,\u0662.5e1,\" Power, total \",ignored\n"),
      R"({"kind":"single","address":10001,"ied":"i1","ref":"LD/A","scale":1.0,"description":""})"
      "\n"
      R"({"kind":"float","address":42,"ied":"i1","ref":"LD/M","scale":25.0,"description":"Power, total"})"
      "\n"
      "! Line 5: unknown type 'Single'. Use one of: single, double, float, integer, "
      "command_single, command_double\n"
      "! Line 6: no IED named 'Nobody' in this project\n"
      "! Line 7: address must be a whole number and scale a number\n"
      "! Line 8: address must be a whole number and scale a number\n");
}

TEST(PointCSV, ImportOwnRows) {
  // The id header stands at index 9 and again at 11; the first one counts, so the first row gets
  // own:3 and not own:9. The cell under x is ignored. An empty value leaves the key out, as for
  // 10003, and the source automatic makes the last row an IED row.
  EXPECT_EQ(
      Import("type,address,ied,reference,scale,description,Value,SOURCE,x,id,target,id\n"
             "double,20001,whatever,ref,,Spare,closed,Manual,,own:3,,own:9\n"
             "float,30001,,,2,,2.5,own\n"
             "integer,40001,,,,,-7,manual\n"
             "command_step,50001,,,,,Lower,manual,,,own:1\n"
             "single,10001,,,,,maybe,manual\n"
             "single,x,,,,,,manual\n"
             "single,10002,,,,,OFF,manual\n"
             "single,10003,,,,,,MANUAL\n"
             "single,10004,Bay 1,LD/A,,,on,automatic\n"),
      R"({"kind":"double","source":"manual","address":20001,"ied":"","ref":"","scale":1.0,"description":"Spare","value":true,"id":"own:3"})"
      "\n"
      R"({"kind":"float","source":"manual","address":30001,"ied":"","ref":"","scale":2.0,"description":"","value":2.5})"
      "\n"
      R"({"kind":"integer","source":"manual","address":40001,"ied":"","ref":"","scale":1.0,"description":"","value":-7})"
      "\n"
      R"({"kind":"command_step","source":"manual","address":50001,"ied":"","ref":"","scale":1.0,"description":"","value":"lower","target":"own:1"})"
      "\n"
      R"({"kind":"single","source":"manual","address":10002,"ied":"","ref":"","scale":1.0,"description":"","value":false})"
      "\n"
      R"({"kind":"single","source":"manual","address":10003,"ied":"","ref":"","scale":1.0,"description":""})"
      "\n"
      R"({"kind":"single","address":10004,"ied":"i1","ref":"LD/A","scale":1.0,"description":""})"
      "\n"
      "! Line 6: address must be a whole number, scale and value numbers\n"
      "! Line 7: address must be a whole number, scale and value numbers\n");
}

TEST(PointCSV, ImportTypedColumns) {
  // A column name among the first six is not placed; typed columns apply to set points only.
  EXPECT_EQ(
      Import("type,address,ied,reference,format,description,word_order,format,source\n"
             "command_setpoint,9000,,,,,low_first,int16,own\n"
             "command_setpoint,9002,Bay 1,LD/S,,,,,\n"
             "float,1000,Bay 1,LD/M,,,low_first,int16\n"
             "command_setpoint,9004,,LD/S\n"),
      R"({"kind":"command_setpoint","source":"manual","address":9000,"ied":"","ref":"","scale":1.0,"description":"","format":"int16","word_order":"low_first"})"
      "\n"
      R"({"kind":"command_setpoint","address":9002,"ied":"i1","ref":"LD/S","scale":1.0,"description":""})"
      "\n"
      R"({"kind":"float","address":1000,"ied":"i1","ref":"LD/M","scale":1.0,"description":""})"
      "\n"
      "! Line 5: no IED named '' in this project\n");
}

TEST(PointCSV, ImportFailures) {
  const std::string first =
      "Error: The first row must be: type,address,ied,reference,scale,description";
  EXPECT_EQ(Import(""), first);
  // A lone line end does give a record, but one with fewer than four cells, so it fails like the
  // empty text.
  EXPECT_EQ(Import("\n"), first);
  EXPECT_EQ(Import("type,address,ied\n"), first);
  EXPECT_EQ(Import("point,address,ied,reference\n"), first);
  EXPECT_EQ(Import("Typ\u00e9,address,ied,reference\n"), first);
  EXPECT_EQ(Import("type,address,ied,reference\n"), "");
  EXPECT_EQ(Import("type,address,ied,reference\nsingle,1\rx,Bay 1\n"),
            "reader: new-line character seen in unquoted field - do you need to open the file with "
            "newline=''?");
  // The IED names are indexed before any data row is read, so a malformed IED fails even with just
  // a header.
  EXPECT_EQ(Import("type,address,ied,reference\n", R"([{"id":"x"}])"), "KeyError: 'name'");
  EXPECT_EQ(Import("type,address,ied,reference\n", R"([{"name":["x"],"id":"x"}])"),
            "TypeError: unhashable type: 'list'");

  // Exactly 2 MB is read; one byte more is refused.
  std::string text = "type,address,ied,reference\n";
  // The padding is line ends, which read as blank rows, so the size is tested without producing
  // points or problems.
  text += std::string(kMaxCSVBytes - text.size(), '\n');
  EXPECT_EQ(Import(text), "");
  EXPECT_EQ(Import(text + "\n"), "Error: The CSV file is larger than 2 MB");
}

}  // namespace
}  // namespace gateway
