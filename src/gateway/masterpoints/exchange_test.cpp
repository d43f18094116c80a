/*
 * Covers copying gateway points into the master's list and writing that list as CSV. The copy
 * tests follow names, links and notes through a first and a repeated run and up to the size limit;
 * the CSV tests compare number texts and whole files byte for byte.
 */
#include "gateway/masterpoints/exchange.h"

#include <gtest/gtest.h>

#include <string>

namespace gateway::masterpoints {
namespace {

// The list is copied out before the decoded temporary is destroyed.
List L(std::string_view json) { return *pyjson::Decode(json).AsList(); }

// Only "i1" is known, so a point naming IED "gone" has to fall back on its own ied_name.
const std::map<std::string, std::string, std::less<>> kIEDs = {{"i1", "Bay1"}};

// Gives "number id name" per row, which shows numbering, ids and names in one string.
std::vector<std::string> Names(const FromGatewayResult& r) {
  std::vector<std::string> out;
  for (const Result& row : r.rows) {
    out.push_back(std::to_string(row.number) + " " + Text(row.point.GetObject(), "id") + " " +
                  Text(row.point.GetObject(), "name"));
  }
  return out;
}

// The unknown kind and the text address vanish without a note, while the clash at IOA 7 leaves
// one. The 130-character description is cut to 120.
TEST(MasterFromGateway, NamesLinksAndNotes) {
  const std::string long_text(130, 'd');
  const List gateway = L(R"([
      {"kind":"double","address":100,"ref":"LD0/XCBR1.Pos","ied":"i1"},
      {"kind":"single","address":101,"description":"bay1 breaker","ied":"i1"},
      {"kind":"single","address":102,"description":")" +
                         long_text + R"("},
      {"kind":"single","address":103,"description":"Q1","ied":"gone","ied_name":"Bay9"},
      {"kind":"nothing","address":104},
      {"kind":"single","address":"105"},
      {"kind":"single","address":7,"description":"Clash"}])");
  const List current = L(R"([{"type":"single","address":7,"name":"Mine"}])");
  FromGatewayResult r = FromGateway("iec104", gateway, current, kIEDs);
  // The refused and skipped points use up neither a row number nor an id, so both run from 1 to 4.
  EXPECT_EQ(Names(r), (std::vector<std::string>{"1 m1 Bay1 XCBR1 Pos", "2 m2 bay1 breaker",
                                                "3 m3 " + std::string(120, 'd'), "4 m4 Bay9 Q1"}));
  EXPECT_EQ(
      r.notes,
      (std::vector<std::string>{"Clash: IOA 7 is already used by \"Mine\", so it was left out."}));
  // The link keeps the gateway's own kind and address, which is what a later copy is matched by.
  EXPECT_EQ(r.rows[0].point.AsObject()->Find("from")->AsObject()->MarshalJSON(),
            R"({"protocol":"iec104","address":100,"kind":"double"})");
  EXPECT_EQ(Text(r.rows[0].point.GetObject(), "type"), "double");

  // Copying again after saving: everything is already there.
  List saved = current;
  // Adds the planned points to the list as a user's save would, so their from links are seen by
  // the second run.
  for (const Result& row : r.rows) saved.push_back(row.point);
  FromGatewayResult again = FromGateway("iec104", gateway, saved, kIEDs);
  EXPECT_TRUE(again.rows.empty());
  // The four linked points become one counted note. "Clash" was never copied and has no link, so
  // it is refused again.
  EXPECT_EQ(again.notes, (std::vector<std::string>{
                             "4 gateway points are already in your list.",
                             "Clash: IOA 7 is already used by \"Mine\", so it was left out."}));
  FromLink link = FromOf(saved[1]);
  EXPECT_TRUE(link.linked);
  EXPECT_EQ(link.protocol + ":" + std::to_string(link.address) + ":" + link.kind,
            "iec104:100:double");
  // A point typed in by hand has no from field and reports linked as false.
  EXPECT_FALSE(FromOf(current[0]).linked);
}

TEST(MasterFromGateway, StopsAt5000Points) {
  List current;
  // With 4,999 points present there is room for one more: "a" becomes number 5,000, and "b" and
  // "c" are refused.
  for (int i = 1; i <= 4999; ++i) {
    auto p = pyjson::NewObject();
    p->Set("type", "single").Set("address", i);
    current.push_back(Value(p));
  }
  const List gateway = L(R"([{"kind":"single","address":10001,"description":"a"},
      {"kind":"single","address":10002,"description":"b"},
      {"kind":"single","address":10003,"description":"c"}])");
  FromGatewayResult r = FromGateway("iec104", gateway, current, kIEDs);
  EXPECT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.notes,
            (std::vector<std::string>{"b: the list already has 5000 points, so it was left out.",
                                      "c: the list already has 5000 points, so it was left out."}));
}

// The cases sit on both sides of the layout limits: 123456 and 0.0001 stay plain, while 1e6 and
// 1.5e-05 use an exponent. True counts as 1, text and null as 0.
TEST(MasterCSV, NumberTexts) {
  const struct {
    const char* json;
    const char* want;
  } cases[] = {{"1", "1"},           {"1.0", "1"},         {"0.5", "0.5"},   {"-2.25", "-2.25"},
               {"123456", "123456"}, {"0.0001", "0.0001"}, {"1e6", "1e+06"}, {"1.5e-05", "1.5e-05"},
               {"0.001", "0.001"},   {"true", "1"},        {"\"x\"", "0"},   {"null", "0"},
               {"1e100", "1e+100"}};
  for (const auto& c : cases) EXPECT_EQ(NumberText(pyjson::Decode(c.json)), c.want) << c.json;
}

// The bare 5 in the list must give no record, and an unknown type such as "odd" is written as it
// stands.
TEST(MasterCSV, ExportsRecords) {
  const std::string header =
      "\xEF\xBB\xBFName,Address,Type,Scale,Offset,Unit,SBO,Value,Word order\n";
  // An empty list still gives the byte order mark and the header.
  EXPECT_EQ(ExportCSV("iec104", {}), header);
  EXPECT_EQ(ExportCSV("iec104", L(R"([
      {"name":"Feeder, 1","address":1,"type":"single","scale":1e6,"offset":0.001,"unit":"kV"},
      5,
      {"name":" lead","address":2,"type":"command_double","scale":1,"offset":0,"command":"double","select":true,"value":2},
      {"name":"\\.","address":3,"type":"odd","command":"x","value":null},
      {"name":"say \"hi\"\nthere","address":4,"type":"setpoint_float","command":"setpoint_float","value":12.5,"select":false}])")),
            header +
                "\"Feeder, 1\",1,Single point (M_SP 1/30),1e+06,0.001,kV,,,\n"
                "\" lead\",2,Double command (C_DC 46/59),1,0,,yes,2,\n"
                "\"\\.\",3,odd,0,0,,no,None,\n"
                "\"say \"\"hi\"\"\nthere\",4,\"Set point command, float (C_SE_NC "
                "50/63)\",0,0,,no,12.5,\n");
  // Only the two-register float shows its word order; the int16 point has "big" stored, yet its
  // cell stays empty. The float32 label holds a comma and is therefore quoted.
  EXPECT_EQ(ExportCSV("modbus", L(R"([
      {"name":"a","address":1,"type":"holding_float32","scale":1.0,"offset":0.0,"registers":2,"word_order":"little","command":"registers_float","select":false,"value":0},
      {"name":"b","address":3,"type":"holding_int16","scale":1.0,"offset":0.0,"registers":1,"word_order":"big"}])")),
            header +
                "a,1,\"Holding register, float32 (FC3, 2 registers)\",1,0,,no,0,little\n"
                "b,3,\"Holding register, int16 (FC3, 1 register)\",1,0,,,,\n");
}

}  // namespace
}  // namespace gateway::masterpoints
