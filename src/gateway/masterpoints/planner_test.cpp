/*
 * Pins down batch planning through One, Range, FromReceived and PlanJSON, using lists written as
 * JSON text. L builds the current and received lists, and Rows flattens an answer to one line per
 * row, so that ids, names, addresses and refusals are compared together. The expected lines show
 * the rules at work: a refused row gets no id but stays in the answer, and later rows go on
 * without a gap in the ids.
 */
#include "gateway/masterpoints/planner.h"

#include <gtest/gtest.h>

#include <string>

namespace gateway::masterpoints {
namespace {

List L(std::string_view json) { return *pyjson::Decode(json).AsList(); }

// "id name address | problem" per row, for compact comparisons.
std::vector<std::string> Rows(const std::vector<Result>& rows) {
  std::vector<std::string> out;
  for (const Result& r : rows) {
    // The point may be null, as for a refused type; Text then gives an empty text and Address 0,
    // so such a row prints as "1", three spaces and "0".
    const Object* p = r.point.GetObject();
    std::string line = std::to_string(r.number) + " " + Text(p, "id") + " " + Text(p, "name") +
                       " " + std::to_string(Address(r.point));
    if (!r.problem.empty()) line += " | " + r.problem;
    out.push_back(line);
  }
  return out;
}

using V = std::vector<std::string>;

TEST(MasterPlanner, OneTakesTheNextIDAndNamesTheOwnerOfAClash) {
  // The highest id number decides the next id: 3, 7 and the bare "12" lead to m13. The int32 point
  // at 100 also fills 101, which the clash case relies on, and the nameless coil leads to the
  // wording "another point".
  const List current = L(R"([{"id":"m3","name":"Pump","type":"holding_int32","address":100},
                             {"id":"m7","name":"","type":"coil","address":5}, "x", {"id":"12"}])");
  const struct {
    std::string protocol, point;
    const List* current;
    V want;
  } cases[] = {
      {"modbus", R"({"type":"coil","address":6,"name":"a"})", &current, {"1 m13 a 6"}},
      {"modbus", R"({"type":"coil","address":6})", nullptr, {"1 m1  6"}},
      {"modbus",
       R"({"type":"holding_int32","address":101,"name":"b"})",
       &current,
       {"1  b 101 | address 101 is already used by \"Pump\""}},
      {"modbus",
       R"({"type":"coil","address":5})",
       &current,
       {"1   5 | address 5 is already used by another point"}},
      {"modbus",
       R"({"type":"coil","address":-1,"name":"c","x":1})",
       &current,
       {"1  c -1 | the address is a whole number from 0 to 65535"}},
  };
  const List empty;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    // A case without a current list runs against the empty one, where ids start at m1.
    auto rows = One(c.protocol, pyjson::Decode(c.point), c.current ? *c.current : empty);
    EXPECT_EQ(Rows(rows), c.want);
  }
  // A refused point is shown as typed, unknown keys included.
  auto rows = One("modbus", pyjson::Decode(R"({"type":"coil","address":-1,"x":1})"), current);
  // CheckPoint builds its result from known keys alone, so finding x proves that the row holds the
  // typed point.
  EXPECT_TRUE(rows[0].point.AsObject()->Has("x"));
}

TEST(MasterPlanner, RangesStepByTheTypeWidthAndRefuseRowByRow) {
  const List current = L(R"([{"type":"single","address":102,"name":"Busy"}])");
  const List empty;
  // Float32 takes two registers, so three points from 100 land on 100, 102 and 104. Without a base
  // name the type name and address form the name; with one, the row number is added. The refused
  // row 2 uses up no id, so row 3 gets m2 yet is still called "F 3".
  const struct {
    std::string protocol, type;
    int64_t first, count;
    std::string base;
    const List* current;
    V want;
  } cases[] = {
      {"modbus",
       "holding_float32",
       100,
       3,
       "",
       &empty,
       {"1 m1 Holding register, float32 100 100", "2 m2 Holding register, float32 102 102",
        "3 m3 Holding register, float32 104 104"}},
      {"modbus",
       "holding_int16",
       100,
       3,
       "Feeder",
       &empty,
       {"1 m1 Feeder 1 100", "2 m2 Feeder 2 101", "3 m3 Feeder 3 102"}},
      {"iec104",
       "single",
       101,
       3,
       "F",
       &current,
       {"1 m1 F 1 101", "2  F 2 102 | Row 2: IOA 102 is already used by \"Busy\"", "3 m2 F 3 103"}},
      {"iec104",
       "single",
       16777214,
       3,
       "",
       &empty,
       {"1 m1 Single point 16777214 16777214", "2 m2 Single point 16777215 16777215",
        "3  Single point 16777216 16777216 | Row 3: the IOA is a whole number from 1 to 16777215"}},
      {"iec104", "crob", 1, 1, "", &empty, {"1   0 | Choose one of the IEC 104 types"}},
      {"dnp3", "binary", 1, 0, "", &empty, {"1   0 | Add 1 to 1000 points at a time"}},
      {"dnp3", "binary", 1, 1001, "", &empty, {"1   0 | Add 1 to 1000 points at a time"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(Rows(Range(c.protocol, c.type, c.first, c.count, c.base, *c.current)), c.want);
  }
}

TEST(MasterPlanner, StopsAt5000Points) {
  List current;
  // These 4999 points leave room for one more; their addresses stay below 10001, so only the size
  // limit can refuse a row.
  for (int i = 1; i <= 4999; ++i) {
    auto p = pyjson::NewObject();
    p->Set("type", "single").Set("address", i);
    current.push_back(Value(p));
  }
  auto rows = Range("iec104", "single", 10001, 3, "N", current);
  EXPECT_EQ(Rows(rows),
            (V{"1 m1 N 1 10001", "2  N 2 10002 | Row 2: the list already has 5000 points",
               "3  N 3 10003 | Row 3: the list already has 5000 points"}));
  ObjectPtr answer = PlanJSON(rows);
  EXPECT_FALSE(answer->Find("ok")->AsBool());
  // Row 1 was planned, but one refused row is enough to hold back every point.
  EXPECT_TRUE(answer->Find("points")->AsList()->empty());
  EXPECT_EQ(answer->Find("rows")->AsList()->size(), 3u);
}

TEST(MasterPlanner, PlanJSONTakesAWholeBatchOnly) {
  EXPECT_EQ(PlanJSON({})->MarshalJSON(), R"({"rows":[],"points":[],"ok":false})");
  auto cells = pyjson::NewObject();
  cells->Set("A", "1");
  // The null cells of the second row must leave the key out of the JSON.
  std::vector<Result> rows = {{1, pyjson::Decode(R"({"id":"m1"})"), "", cells},
                              {2, pyjson::Decode(R"({"id":"m2"})"), "", nullptr}};
  EXPECT_EQ(
      PlanJSON(rows)->MarshalJSON(),
      R"({"rows":[{"number":1,"point":{"id":"m1"},"problem":"","cells":{"A":"1"}},)"
      R"({"number":2,"point":{"id":"m2"},"problem":""}],"points":[{"id":"m1"},{"id":"m2"}],"ok":true})");
}

TEST(MasterPlanner, FromReceivedMapsTickedValuesByGroupAndType) {
  const List received = L(R"([
      {"key":"holding_register:1","group":"holding_register","address":1,"type":"int16","label":"P"},
      {"key":"coil:1","group":"coil","address":1,"type":"bool"},
      {"key":"holding_register:2","group":"holding_register","address":2,"type":"int64"},
      {"key":"coil:1b","group":"coil","address":1,"type":"bool","label":"again"},
      {"key":"coil:9","group":"coil","address":"9","type":"bool"},
      {"key":"coil:8","group":"coil","address":8,"type":"bool"}])");
  // The unticked coil:8, the coil:9 with a text address and the unknown key "nothing" give no row
  // at all, so the numbers run from 1 to 4. Register 1 and coil 1 do not clash because their
  // tables differ.
  const List ticked =
      L(R"(["holding_register:1","coil:1","holding_register:2","coil:1b","coil:9","nothing"])");
  auto rows = FromReceived("modbus", received, ticked, {});
  EXPECT_EQ(Rows(rows), (V{"1 m1 P 1", "2 m2  1",
                           "3   2 | Row 3: Trevalinor has no list type for holding_register int64",
                           "4  again 1 | Row 4: address 1 is already used by another point"}));
  EXPECT_EQ(Text(rows[0].point.GetObject(), "type"), "holding_int16");
  // With no matching list type, the refused row shows the received group as its type.
  EXPECT_EQ(Text(rows[2].point.GetObject(), "type"), "holding_register");
  EXPECT_TRUE(FromReceived("modbus", received, {}, {}).empty());
}

}  // namespace
}  // namespace gateway::masterpoints
