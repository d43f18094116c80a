/*
 * Checks the catalogue through its public functions: typed text to gateway kind, kind and format
 * to master type, the exact JSON forms and the text helpers. The expected values repeat table
 * contents, so an intended change to a table has to be made here as well.
 */
#include "gateway/addpoints/catalog.h"

#include <gtest/gtest.h>

namespace gateway::addpoints {
namespace {

// The rows cover exact matches by kind, name and label, the effect of folding, the prefix fallback
// and the inputs that must resolve to nothing. "M_ME_NA_1" resolves to nothing because the gateway
// table has only the NC and NB prefixes for measured values.
TEST(AddPointsCatalog, ResolvesTypedTypes) {
  const struct {
    const char* protocol;
    const char* text;
    const char* kind;  // "" for nothing
  } cases[] = {
      {"iec104", "single", "single"},
      {"iec104", "Single point", "single"},
      {"iec104", "  SINGLE   Point ", "single"},
      {"iec104", "single_point", "single"},
      {"iec104", "Single point (M_SP 1/30)", "single"},
      {"iec104", "Measured value, scaled", "integer"},
      {"iec104", "M_ME_NC_1", "float"},
      {"iec104", "M_ME_NB_1", "integer"},
      {"iec104", "C_RC_NA_1", "command_step"},
      {"iec104", "C_SE_NC_1", "command_setpoint"},
      {"iec104", "m sp", "single"},
      {"iec104", "M_ME_NA_1", ""},  // no gateway type carries normalised values
      {"dnp3", "g1v2", ""},         // the prefix fallback is IEC 104's alone
      {"dnp3", "Binary input (g1v2 / g2v2)", "single"},
      {"modbus", "coil", "command_single"},
      {"modbus", "command_step", ""},
      {"iec104", "", ""},
      {"iec104", " \t ", ""},
      {"iec104", "_", ""},
      {"snmp", "single", ""},
  };
  for (const auto& c : cases) {
    // value_or turns a missing result into "", so one comparison serves hits and misses; the
    // streamed protocol and text identify the failing row.
    EXPECT_EQ(ResolveType(c.protocol, c.text).value_or(""), c.kind) << c.protocol << " " << c.text;
  }
}

TEST(AddPointsCatalog, MasterTypes) {
  EXPECT_EQ(MasterTypes("iec104").size(), 14u);
  EXPECT_EQ(MasterTypes("dnp3").size(), 12u);
  EXPECT_EQ(MasterTypes("modbus").size(), 10u);
  EXPECT_EQ(Types("modbus").size(), 8u);
  EXPECT_FALSE(Entry("modbus", "command_step"));
  EXPECT_EQ(Label(*Entry("iec104", "single")), "Single point (M_SP 1/30)");
  // The same text finds no gateway type, so this shows that the two tables are searched
  // separately.
  EXPECT_EQ(ResolveMasterType("iec104", "M_ME_NA_1")->key, "normalized");
  EXPECT_EQ(ResolveMasterType("iec104", "C_SE_NB_1")->key, "setpoint_scaled");
  // Modbus has no prefix fallback, so this matches through the folded name alone.
  EXPECT_EQ(ResolveMasterType("modbus", "Holding register, INT16")->key, "holding_int16");
  EXPECT_FALSE(ResolveMasterType("dnp3", "nothing"));
  EXPECT_EQ(MasterEntry("dnp3", "ao_int32")->command, "analog_output_int");

  // The rows with an empty format, and the iec104 row with "int16", have no set-point entry and so
  // test the fallback through the gateway type.
  const struct {
    const char* protocol;
    const char* kind;
    const char* format;
    const char* master;
  } points[] = {
      {"modbus", "command_setpoint", "int16", "holding_int16"},
      {"modbus", "command_setpoint", "uint16", "holding_uint16"},
      {"modbus", "command_setpoint", "int32", "holding_int32"},
      {"modbus", "command_setpoint", "float", "holding_float32"},
      {"modbus", "command_setpoint", "", "holding_float32"},
      {"dnp3", "command_step", "", "crob_trip_close"},
      {"iec104", "integer", "", "scaled"},
      {"iec104", "command_setpoint", "int16", "setpoint_float"},
      {"iec104", "command_setpoint", "normalized", "setpoint_normalized"},
  };
  for (const auto& p : points) {
    EXPECT_EQ(MasterOfGatewayPoint(p.protocol, p.kind, p.format)->key, p.master)
        << p.protocol << " " << p.kind << " " << p.format;
  }
  for (const char* key : {"holding_float32", "input_int32", "holding_int32"}) {
    EXPECT_EQ(MasterEntry("modbus", key)->Registers(), 2) << key;
  }
  EXPECT_EQ(MasterEntry("modbus", "coil")->Registers(), 1);
  EXPECT_EQ(MasterEntry("modbus", "holding_uint16")->Registers(), 1);
  // These protocols leave the data type empty, so Registers must give 1 for each of their types.
  for (const char* protocol : {"iec104", "dnp3"}) {
    for (const MasterType& t : MasterTypes(protocol)) EXPECT_EQ(t.Registers(), 1) << t.key;
  }
}

// Comparing compact text also fixes the key order. The two master rows fill different optional
// columns, which shows that unset ones are left out.
TEST(AddPointsCatalog, SerialisedForms) {
  EXPECT_EQ(pyjson::Compact(pyjson::Value(JSON(*Entry("iec104", "single")))),
            R"j({"kind":"single","name":"Single point","type_id":"M_SP 1/30","most_used":true})j");
  EXPECT_EQ(pyjson::Compact(pyjson::Value(JSON(*MasterEntry("dnp3", "crob")))),
            R"j({"kind":"crob","name":"Binary output command (CROB)","type_id":"g12v1 latch",)j"
            R"j("most_used":true,"command":"binary_output","code":"latch",)j"
            R"j("status_group":"binary_output"})j");
  EXPECT_EQ(pyjson::Compact(pyjson::Value(JSON(*MasterEntry("modbus", "input_int16")))),
            R"j({"kind":"input_int16","name":"Input register, int16","type_id":"FC4, 1 register",)j"
            R"j("most_used":true,"group":"input_register","table":"input_registers",)j"
            R"j("data_type":"int16"})j");
}

// The no-break space U+00A0 and the ideographic space U+3000 show that white space is recognised
// beyond ASCII. The second case takes the Unicode path of Fold, as its first letter is not ASCII.
TEST(AddPointsCatalog, FoldAndWords) {
  EXPECT_EQ(Fold("  IED_Name\t\u00a0x "), "ied name x");
  EXPECT_EQ(Fold("\u00c4BC"), "\u00e4bc");  // full Unicode lower case
  EXPECT_EQ(SplitWords(" xcbr\u3000 POS "), (std::vector<std::string>{"xcbr", "POS"}));
}

}  // namespace
}  // namespace gateway::addpoints
