/*
 * Checks the reading of pasted tables and the round trip of the template. PlanText gets small
 * tables typed as text, and Rows turns the plan into one line per row so that line number, point
 * and problem are compared together. The template test reads a fresh workbook back with both
 * PlanWorkbook and the plain spreadsheet reader.
 */
#include "gateway/masterpoints/table.h"

#include <gtest/gtest.h>

#include <string>

#include "xlsx/xlsx.h"

namespace gateway::masterpoints {
namespace {

// "line | point JSON | problem" per row.
std::vector<std::string> Rows(const TablePlan& plan) {
  // The problem part is added only when there is one, so a line without " | " stands for an
  // accepted row.
  std::vector<std::string> out;
  for (const Result& r : plan.rows) {
    std::string line = std::to_string(r.number) + " " + r.point.AsObject()->MarshalJSON();
    if (!r.problem.empty()) line += " | " + r.problem;
    out.push_back(line);
  }
  return out;
}

using V = std::vector<std::string>;

TEST(MasterPlanText, HeaderColumnsAndCellReading) {
  // Row 3 has text only under the unknown header "x" and is skipped, yet the numbering goes on
  // with 4. Row 4 fails on its scale and uses no id, so row 5 gets m2. Row 8 repeats address 8: it
  // keeps its normalised point, but with an empty id.
  TablePlan plan =
      PlanText("modbus",
               "Point  NAME\tRegister\tType\tFactor\tWord_Order\tSBO\tValue\tx\n"
               "a\t10 001\tHolding register, float32 (FC3, 2 registers)\t0,001\tLittle endian\t\t\n"
               "\t\t\t\t\t\t\tignored\n"
               "b\t7\tcoil\tabc\n"
               "c\t8\tcoil\t\t\tDirect\t1\n"
               "only a name\n"
               "d\tx\tcoil\n"
               "e\t8\tcoil\t\tbig\tmaybe\n",
               {});
  // The unknown last header keeps its place as "", so positions still match the cells.
  EXPECT_EQ(plan.columns,
            (V{"name", "address", "type", "scale", "word_order", "select", "value", ""}));
  EXPECT_EQ(
      Rows(plan),
      (V{R"x(2 {"id":"m1","name":"a","type":"holding_float32","address":10001,"scale":0.001,"offset":0.0,"unit":"","table":"holding_registers","data_type":"float32","registers":2,"word_order":"little","command":"registers_float","select":false,"value":0})x",
         R"x(4 {"name":"b","type":"coil","address":7} | Row 4: the scale must be a number)x",
         R"x(5 {"id":"m2","name":"c","type":"coil","address":8,"scale":1.0,"offset":0.0,"unit":"","table":"coils","data_type":"bool","registers":1,"word_order":"big","command":"coil","select":false,"value":1})x",
         R"x(6 {"name":"only a name"} | Row 6: choose a type)x",
         R"x(7 {"name":"d","type":"coil"} | Row 7: write the address the device uses (a whole number))x",
         R"x(8 {"id":"","name":"e","type":"coil","address":8,"scale":1.0,"offset":0.0,"unit":"","table":"coils","data_type":"bool","registers":1,"word_order":"big","command":"coil","select":false,"value":1} | Row 8: address 8 is already used by "c")x"}));
  // The cells hold the text as typed, "10 001" and "0,001", while the point above holds 10001 and
  // 0.001. Columns absent from the table, here offset and unit, are still listed as empty.
  EXPECT_EQ(
      plan.rows[0].cells->MarshalJSON(),
      R"x({"name":"a","address":"10 001","type":"Holding register, float32 (FC3, 2 registers)","scale":"0,001","offset":"","unit":"","select":"","value":"","word_order":"Little endian"})x");
}

TEST(MasterPlanText, NumbersThatAreNotFiniteAreRefusedAsNoNumber) {
  // The cells fail in two ways: 1e999 is out of range for a double, while the nan and inf
  // spellings parse and are then refused as not finite. "+Infinity" also goes through the removal
  // of the plus sign.
  for (const char* cell : {"nan", "NaN", "inf", "-inf", "+Infinity", "1e999"}) {
    for (const char* column : {"scale", "offset", "value"}) {
      TablePlan plan = PlanText(
          "modbus", std::string("name\taddress\ttype\t") + column + "\na\t7\tcoil\t" + cell + "\n",
          {});
      ASSERT_EQ(plan.rows.size(), 1u);
      EXPECT_EQ(plan.rows[0].problem, std::string("Row 2: the ") + column + " must be a number")
          << column << " " << cell;
    }
  }
}

TEST(MasterPlanText, GuessedColumnsAndTypeProblems) {
  // No cell of the first row is a known header, so the columns are guessed and that row is kept as
  // data; hence two rows and not one.
  TablePlan plan = PlanText("iec104", "Feeder 1 breaker\t1001\tDouble point\nF2\t1002\tnope\n", {});
  EXPECT_EQ(plan.columns, (V{"name", "address", "type"}));
  ASSERT_EQ(plan.rows.size(), 2u);
  EXPECT_EQ(plan.rows[0].problem, "");
  EXPECT_EQ(Text(plan.rows[0].point.GetObject(), "type"), "double");
  // Only the beginning and the end are compared, because the type names in between come from the
  // catalogue and may change. The cut at 41 characters still covers the article: "an" for IEC 104,
  // "a" for DNP3 below.
  EXPECT_EQ(plan.rows[1].problem.substr(0, 41), "Row 2: \"nope\" is not an IEC 104 type; use");
  EXPECT_TRUE(plan.rows[1].problem.ends_with(" (or see the full type list)"));
  TablePlan dnp3 = PlanText("dnp3", "name\taddress\ttype\nx\t1\tnope\n", {});
  EXPECT_EQ(dnp3.rows[0].problem.substr(0, 35), "Row 2: \"nope\" is not a DNP3 type; u");
  // Empty text is no error; it gives a plan without rows.
  EXPECT_TRUE(PlanText("iec104", "", {}).rows.empty());
}

}  // namespace
}  // namespace gateway::masterpoints

namespace gateway::masterpoints {
namespace {

TEST(MasterTemplate, ReadsBackAsAnEmptyUploadWithEveryTypeResolvable) {
  for (std::string_view protocol : {"iec104", "dnp3", "modbus"}) {
    const std::string bytes = Template(protocol);
    // The fresh template has a header and no data. Its columns must be recognised and its
    // validation rules must not be read as filled rows.
    TablePlan plan = PlanWorkbook(protocol, bytes, {});
    EXPECT_TRUE(plan.rows.empty());
    EXPECT_EQ(plan.columns, (std::vector<std::string>{"name", "address", "type"}));
    xlsx::Reader reader(bytes);
    EXPECT_EQ(reader.Sheets(), (std::vector<std::string>{"Points", "How to fill", "Lists"}));
    // Hiding the sheet does not keep the reader from its rows.
    const auto types = reader.Rows("Lists");
    ASSERT_EQ(types.size(), addpoints::MasterTypes(protocol).size());
    for (size_t i = 0; i < types.size(); ++i) {
      // Every label offered in the drop-down list must lead back to the type it came from, in the
      // same order. Otherwise a user could pick an entry that the upload then refuses or takes for
      // another type.
      auto t = addpoints::ResolveMasterType(protocol, types[i].at(0));
      ASSERT_TRUE(t) << types[i].at(0);
      EXPECT_EQ(t->key, addpoints::MasterTypes(protocol)[i].key);
    }
    EXPECT_EQ(
        reader.Rows("How to fill").at(0).at(0),
        "How to fill this SCADA master point list (" + std::string(ProtocolName(protocol)) + ")");
  }
}

}  // namespace
}  // namespace gateway::masterpoints
