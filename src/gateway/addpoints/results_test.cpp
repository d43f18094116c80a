/*
 * Checks the three ways new points arise: from picked IED references, as runs of own points, and
 * through the helpers that name, number and print them. The IED tests share one fixture that looks
 * up "ied-1" in the fixture list and passes picks to FromIED, with the current point list written
 * as JSON. Most results are flattened by Summary and compared as text, so row order, addresses and
 * problem wording are all part of what is pinned down.
 */
#include "gateway/addpoints/results.h"

#include <gtest/gtest.h>

#include "gateway/addpoints/test_fixture.h"

namespace gateway::addpoints {
namespace {

using pyjson::Decode;

// Gives one line per row, such as "1 double@20001 for <command id> [problem]", leaving out the
// last two parts when they are empty. It dereferences the point, its kind and its address
// unchecked, so it suits only rows that carry all three; a refused OwnRange call returns a point
// without an address and is compared another way.
std::string Summary(const std::vector<Result>& rows) {
  std::string out;
  for (const Result& r : rows) {
    const Object& p = *r.point;
    out += std::to_string(r.number) + " " + p.Find("kind")->AsString() + "@" +
           pyjson::Compact(*p.Find("address"));
    if (!r.status_for.empty()) out += " for " + r.status_for;
    if (!r.problem.empty()) out += " [" + r.problem + "]";
    out += "\n";
  }
  return out;
}

// Holds the IED list and its index for the tests that call FromIED. Run defaults to an empty point
// list and IEC 104, so a test names only what differs.
class AddPointsFromIED : public ::testing::Test {
 protected:
  std::vector<Result> Run(const char* kind, std::vector<Pick> picks, bool with_status,
                          const char* current = "[]", const char* protocol = "iec104") {
    const Value list = Decode(current);
    return FromIED(protocol, *index_.ByID("ied-1"), kind, picks, with_status, list,
                   *ieds_.GetList());
  }
  // Must stay declared before index_: members are initialised in declaration order, and the index
  // is built from this list.
  Value ieds_ = testing::FixtureIEDs();
  Index index_{*ieds_.GetList()};
};

TEST_F(AddPointsFromIED, CommandWithItsStatus) {
  const Pick breaker{"IED1LD0/CSWI1.Pos", "", 0, false};
  auto rows = Run("command_double", {breaker}, true);
  // Both rows carry number 1 because the status row belongs to the same pick. The command was
  // picked on CSWI1, yet its status is read from XCBR1, and the two addresses share offset 1 in
  // their ranges (50001 and 20001).
  EXPECT_EQ(Summary(rows),
            "1 command_double@50001\n"
            "1 double@20001 for ied-1:IED1LD0/CSWI1.Pos:command_double\n");
  EXPECT_TRUE(OK(rows));
  EXPECT_EQ(pyjson::Compact(Value(rows[1].point)),
            R"({"id":"ied-1:IED1LD0/XCBR1.Pos.stVal:double","kind":"double","ied":"ied-1",)"
            R"("ref":"IED1LD0/XCBR1.Pos.stVal","address":20001,"scale":1.0,)"
            R"("description":"Breaker Q0","ied_name":"IED1","ied_role":"simulated",)"
            R"("monitor_only":false})");

  // The status is in the list already: the command follows it.
  const char* with_status = R"([{"id":"ied-1:IED1LD0/XCBR1.Pos.stVal:double","kind":"double",
      "ied":"ied-1","ref":"IED1LD0/XCBR1.Pos.stVal","address":20005}])";
  // The existing status sits at 20005, offset 5, so the command goes to 50005. No second row
  // appears, since that status point is already in the list.
  EXPECT_EQ(Summary(Run("command_double", {breaker}, true, with_status)),
            "1 command_double@50005\n");
  // Here the matching address 50005 is held by an own command of another kind. The command falls
  // back to the first free one, 50001, instead of failing.
  const char* crowded = R"([{"id":"ied-1:IED1LD0/XCBR1.Pos.stVal:double","kind":"double",
      "ied":"ied-1","ref":"IED1LD0/XCBR1.Pos.stVal","address":20005},
      {"id":"own:1","source":"manual","kind":"command_single","address":50005}])";
  EXPECT_EQ(Summary(Run("command_double", {breaker}, true, crowded)), "1 command_double@50001\n");

  // A typed command address places the status at the same offset.
  EXPECT_EQ(Summary(Run("command_double", {{"IED1LD0/CSWI1.Pos", "", 50010, true}}, true)),
            "1 command_double@50010\n"
            "1 double@20010 for ied-1:IED1LD0/CSWI1.Pos:command_double\n");
  // Without the flag, no status row.
  EXPECT_EQ(Summary(Run("command_double", {breaker}, false)), "1 command_double@50001\n");
}

TEST_F(AddPointsFromIED, StatusKindsFollowTheControlClass) {
  // The status kind comes with its own range: an integer starts at 40001 and a step position at
  // 45001, so only the offset matches the command's address.
  EXPECT_EQ(Summary(Run("command_setpoint", {{"IED1LD0/GGIO1.ISCSO", "", 0, false}}, true)),
            "1 command_setpoint@50001\n"
            "1 integer@40001 for ied-1:IED1LD0/GGIO1.ISCSO:command_setpoint\n");
  EXPECT_EQ(Summary(Run("command_step", {{"IED1LD0/ATCC1.TapChg", "", 0, false}}, true)),
            "1 command_step@50001\n"
            "1 step_position@45001 for ied-1:IED1LD0/ATCC1.TapChg:command_step\n");
  // An SPC without status: alone.
  EXPECT_EQ(Summary(Run("command_single", {{"IED1LD0/GGIO1.SPCSO1", "", 0, false}}, true)),
            "1 command_single@50001\n");
}

TEST_F(AddPointsFromIED, Problems) {
  // The second pick repeats the first under another name and address. It is refused, but its typed
  // address and description stay in the point so the user can still see them; rows that fail
  // before getting an address show 0.
  auto rows = Run("double",
                  {{"IED1LD0/XCBR1.Pos.stVal", "", 0, false},
                   {"IED1LD0/XCBR1.Pos.stVal", "again", 20009, true},
                   {"IED1LD0/NONE.x", "", 0, false},
                   {"IED1LD0/MMXU1.TotW.mag.f", "", 0, false}},
                  false);
  EXPECT_EQ(Summary(rows),
            "1 double@20001\n"
            "2 double@20009 [this Double point is already in the point list]\n"
            "3 double@0 [IED1 has no signal IED1LD0/NONE.x]\n"
            "4 double@0 [IED1LD0/MMXU1.TotW.mag.f is a FLOAT32 MX value and does not fit this "
            "type]\n");
  EXPECT_EQ(rows[1].point->Find("description")->AsString(), "again");
  EXPECT_FALSE(OK(rows));

  // Three different refusals: a class that no gateway type carries, a class that needs another
  // command type, and a reference that does not exist. No status rows follow, although they were
  // asked for.
  EXPECT_EQ(Summary(Run("command_single",
                        {{"IED1LD0/LLN0.Mod", "", 0, false},
                         {"IED1LD0/CSWI1.Pos", "", 0, false},
                         {"IED1LD0/Nothing", "", 0, false}},
                        true)),
            "1 command_single@0 [IED1LD0/LLN0.Mod is a ENC object; choose a command in the SCADA "
            "master or the MMS explorer (no gateway type carries it yet)]\n"
            "2 command_single@0 [IED1LD0/CSWI1.Pos is a DPC object; choose a double command]\n"
            "3 command_single@0 [IED1 has no controllable object IED1LD0/Nothing]\n");
  // With has_address set, 0 is a typed address and is refused; without the flag the same 0 would
  // mean that an address is to be allocated.
  EXPECT_EQ(Summary(Run("single", {{"IED1LD0/GGIO1.Ind1.stVal", "", 0, true}}, false)),
            "1 single@0 [the address must be a whole number from 1 to 16777215]\n");
  EXPECT_EQ(Summary(Run("bogus", {{"IED1LD0/GGIO1.Ind1.stVal", "", 0, false}}, false)),
            "1 bogus@0 [choose a type]\n");
}

TEST_F(AddPointsFromIED, BatchCheckPutsRuleProblemsOnTheirRows) {
  // Modbus has no regulating step command: the gateway's rules refuse the row they name.
  auto rows = Run("command_step", {{"IED1LD0/ATCC1.TapChg", "", 0, false}}, true, "[]", "modbus");
  ASSERT_EQ(rows.size(), 2u);
  // The rule text names its point itself, and that is how it lands on the command's row. The
  // status row stays without a problem of its own, but OK would still refuse the batch.
  EXPECT_EQ(rows[0].problem,
            "Point 1 (IED1 IED1LD0/ATCC1.TapChg): Modbus has no regulating step command; use IEC "
            "104 or DNP3, or a set point");
  EXPECT_EQ(rows[1].problem, "");

  // An empty batch has no first row to carry a problem, so the check must leave it alone, and OK
  // must not accept it.
  std::vector<Result> none;
  CheckWithEngine("iec104", none, *ieds_.GetList());
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(OK(none));
}

TEST(AddPointsOwnRange, Runs) {
  // The highest own id is 7, so three new points become own:8 to own:10. A Modbus float takes two
  // registers, hence 100, 102 and 104. The blanks around the name are trimmed before the position
  // is added.
  const Value current = Decode(R"([{"id":"own:7","kind":"single","address":1}])");
  auto rows = OwnRange("modbus", "float", 3, 100, " Feeder ", current);
  EXPECT_EQ(Summary(rows), "1 float@100\n2 float@102\n3 float@104\n");
  EXPECT_EQ(rows[2].point->Find("id")->AsString(), "own:10");
  EXPECT_EQ(rows[2].point->Find("description")->AsString(), "Feeder 3");
  EXPECT_EQ(pyjson::Compact(Value(rows[0].point)),
            R"({"id":"own:8","kind":"float","source":"manual","ied":"","ref":"","address":100,)"
            R"("scale":1.0,"description":"Feeder 1","ied_name":"Own point","ied_role":"own",)"
            R"("monitor_only":false,"value":0.0})");
  // An own command gets no start value, unlike the float above, which starts at 0.0.
  EXPECT_FALSE(OwnRange("iec104", "command_single", 1, 50001, "", current)[0].point->Has("value"));

  // The run stops at the first clash: 10 is free, 11 is held by a double point, and rows 3 to 5
  // are not produced.
  const Value used = Decode(R"([{"kind":"double","address":11}])");
  EXPECT_EQ(Summary(OwnRange("iec104", "single", 5, 10, "", used)),
            "1 single@10\n2 single@11 [Point 2: address 11 is already used by another point]\n");

  // These counts lie just outside the range 1 to 1000. The refusal is one row whose point holds
  // only the kind.
  for (int64_t count : {0, 1001}) {
    auto refused = OwnRange("iec104", "single", count, 1, "", current);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].problem, "choose how many points to add, from 1 to 1000") << count;
    EXPECT_EQ(pyjson::Compact(Value(refused[0].point)), R"({"kind":"single"})");
  }
  // 4001 existing points and 1000 new ones make 5001, one above the limit, so the whole run is
  // refused with one row.
  auto big = pyjson::NewList(pyjson::List(4001, Value(pyjson::NewObject())));
  auto full = OwnRange("iec104", "single", 1000, 1, "", Value(big));
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].problem, "a gateway holds at most 5000 points");
  EXPECT_EQ(OwnRange("iec104", "nope", 1, 1, "", current)[0].problem, "choose a type");
}

// Unset status_for and cells leave their keys out, while empty texts inside cells are still
// written.
TEST(AddPointsResults, JSON) {
  std::vector<Result> rows = {
      {1, pyjson::NewObject(), "", "", std::nullopt},
      {2, pyjson::NewObject(), "bad", "x:y:z", Row{"n", "t", "", "", "", ""}}};
  EXPECT_EQ(pyjson::Compact(Value(JSON(rows))),
            R"([{"number":1,"point":{},"problem":""},{"number":2,"point":{},"problem":"bad",)"
            R"("status_for":"x:y:z","cells":{"name":"n","type":"t","ied":"","point":"",)"
            R"("address":"","scale":""}}])");
}

// The umlaut takes two bytes in UTF-8, so 120 code points are 240 bytes; cutting by bytes would
// keep half as many letters. Own numbers follow the largest valid id wherever it stands in the
// list, and "own:x" is passed over.
TEST(AddPointsResults, HeadCountsCodePoints) {
  const std::string long_name(130, 'x');
  EXPECT_EQ(Head(long_name, 120).size(), 120u);
  std::string umlauts;
  for (int i = 0; i < 130; ++i) umlauts += "\u00e4";
  EXPECT_EQ(Head(umlauts, 120).size(), 240u);
  EXPECT_EQ(NextOwnNumber(Decode(R"([{"id":"own:12"},{"id":"own:x"},{"id":"own:3"}])")), 13);
  EXPECT_EQ(NextOwnNumber(Decode("[]")), 1);
}

}  // namespace
}  // namespace gateway::addpoints
