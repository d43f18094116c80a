/*
 * Checks the helpers of the point panel one by one, without hooks or a device: turning a request
 * value into the value a signal takes, the wording of values and expired selections, and the
 * reading and copying of panel data. The value tests are tables of input and exact text, so the
 * type of a result shows as well, such as 7 against 7.0. No state is shared between the tests.
 */
#include "runtime/equipment/point_panel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "apperr/error.h"
#include "runtime/pyval/pyval.h"

namespace runtime {
namespace {

using pyjson::Value;
using pyval::Obj;

// The empty last field is a null healthy value. The label "Feeder" is what the expected refusals
// begin with.
PanelPoint Point(const char* kind) { return {"p1", "Feeder", kind, "LD0/GGIO1.Ind1.stVal", {}}; }

// The answer as compact JSON, or "!" and the refusal's message.
std::string Wire(const char* signal_kind, const char* point_kind, const Value& value) {
  // The code is checked here, so each refusal in the table must be a "validation" error even
  // though only its message is returned.
  try {
    return pyjson::Compact(PointWireValue(signal_kind, value, Point(point_kind)));
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.code(), "validation");
    return std::string("!") + e.message();
  }
}

TEST(PointPanelTest, PointWireValue) {
  const std::string dbl =
      "!Feeder is a double point: set it to 0 (intermediate), 1 (open), 2 (closed) or 3 (bad).";
  const std::string status = "!Feeder is a status point: set it ON or OFF (true or false).";
  const std::string number = "!Feeder is a value point: enter a number.";
  struct Case {
    const char* signal_kind;
    const char* point_kind;
    Value value;
    std::string want;
  };
  // Whole-number signals round to the nearest and allow a tiny error: -2.9999999 gives -3, where
  // cutting off would give -2, and 7.2 is refused. 1e20 is beyond 64 bits and must still come out
  // exact. For a float signal 2^70 fits a double but 2^1100 does not, so it is refused like
  // infinity. Booleans are never taken as numbers, nor 1 as true.
  const std::vector<Case> cases = {
      {"Dbpos", "double", 2, "2"},
      {"Dbpos", "double", 3.0, "3"},
      {"Dbpos", "double", 0, "0"},
      {"Dbpos", "double", 4, dbl},
      {"Dbpos", "double", -1, dbl},
      {"Dbpos", "double", 1.5, dbl},
      {"Dbpos", "double", true, dbl},
      {"Dbpos", "double", "2", dbl},
      {"BOOLEAN", "status", true, "true"},
      {"BOOLEAN", "status", 1, status},
      {"BOOLEAN", "status", Value(), status},
      {"INT32", "value", 7.0000001, "7"},
      {"INT32", "value", -2.9999999, "-3"},
      {"INT32", "value", 12, "12"},
      {"INT32", "value", 7.2,
       "!Feeder holds whole numbers, but 7.2 is not whole. Check the scale of the point."},
      {"INT32U", "value", 1e20, "100000000000000000000"},
      {"FLOAT32", "value", 7, "7.0"},
      {"FLOAT32", "value", 0.25, "0.25"},
      {"FLOAT32", "value", "5", number},
      {"FLOAT32", "value", false, number},
      {"FLOAT32", "value", Value(), number},
      {"FLOAT32", "value", std::numeric_limits<double>::quiet_NaN(), number},
      {"FLOAT32", "value", std::numeric_limits<double>::infinity(), number},
      {"FLOAT32", "value", Value::FromBigInt(pyjson::BigInt(1) << 1100), number},
      {"FLOAT32", "value", Value::FromBigInt(pyjson::BigInt(1) << 70), "1.1805916207174113e+21"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Wire(c.signal_kind, c.point_kind, c.value), c.want)
        << c.point_kind << " " << pyjson::Compact(c.value);
  }
}

TEST(PointPanelTest, ValueWords) {
  struct Case {
    Value value;
    const char* want;
  };
  // Doubles change to exponent form by size: 123456.0 stays plain, 1e6 becomes 1e+06 and 0.00001
  // becomes 1e-05. Integers and whole doubles below that size look the same.
  const std::vector<Case> cases = {
      {true, "true (on / close)"},
      {false, "false (off / open)"},
      {2.0, "2"},
      {0.5, "0.5"},
      {123456.0, "123456"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {0.00001, "1e-05"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {"on", "\"on\""},
      {7, "7"},
      {Value(), "None"},
  };
  for (const Case& c : cases) EXPECT_EQ(ValueWords(c.value), c.want) << pyjson::Compact(c.value);
}

// The window is nine tenths of the device's, 5000 giving 4500, and zero or less gives 0. The text
// rounds to the nearest second with halves going up: 4500 ms reads 5 s and 1499 ms reads 1 s.
TEST(PointPanelTest, SelectWindowAndRanOut) {
  EXPECT_EQ(SelectWindow(0), 0);
  EXPECT_EQ(SelectWindow(-5), 0);
  EXPECT_EQ(SelectWindow(5000), 4500);
  EXPECT_EQ(SelectWindow(6000), 5400);
  EXPECT_EQ(SelectWindow(30000), 27000);
  EXPECT_EQ(RanOutText("Feeder", 4500),
            "The selection of Feeder ran out after 5 s, so nothing was sent. Select it again.");
  EXPECT_EQ(RanOutText("Feeder", 1499),
            "The selection of Feeder ran out after 1 s, so nothing "
            "was sent. Select it again.");
}

// The plain string in the list is passed over without an error, so three entries give two points.
// The command takes its ref from "control" even though it also has a "source".
TEST(PointPanelTest, PointsRowsCopiesAndFailedRows) {
  auto data =
      Obj({"ied_id", "A", "points",
           pyjson::NewList(
               {Value(Obj({"id", "s1", "label", "Trip", "type", "status", "source",
                           Obj({"ied_id", "A", "ref", "r1"}), "healthy", false})),
                Value("not a point"),
                Value(Obj({"id", "c1", "label", "Close", "type", "command", "control",
                           Obj({"ied_id", "A", "ref", "ctl"}), "source", pyjson::NewObject()}))})});
  auto points = PanelPoints(*data);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].ref, "r1");
  EXPECT_TRUE(points[0].healthy.IsBool());
  EXPECT_EQ(points[1].ref, "ctl");
  EXPECT_TRUE(points[1].healthy.IsNull());

  std::vector<std::string> rows;
  AddPointPanelRows("n1", data, [&](const std::string& id, const Value& mapping) {
    rows.push_back(id + " " + pyjson::Compact(mapping));
  });
  // Only s1 gets a row, under the node and point id joined by a colon; the command has no signal
  // to show.
  EXPECT_THAT(rows, ::testing::ElementsAre(
                        R"(n1:s1 {"mode":"direct","source":{"ied_id":"A","ref":"r1"}})"));

  auto payload = Obj({"node_id", "n1", "value", pyjson::NewList({Value(1)})});
  // A changed key keeps its place and a new one goes to the end, while the original stays as it
  // was.
  auto copy = CopyWith(*payload, {{"value", 5}, {"message", "Trip"}});
  EXPECT_EQ(pyjson::Compact(copy), R"({"node_id":"n1","value":5,"message":"Trip"})");
  EXPECT_EQ(pyjson::Compact(payload), R"({"node_id":"n1","value":[1]})");
  auto deep = CopyWith(*payload, {});
  // Changing the nested list of the copy must not reach the original, so the copy has to be deep.
  deep->Find("value")->AsList()->push_back(Value(2));
  EXPECT_EQ(pyjson::Compact(payload), R"({"node_id":"n1","value":[1]})");

  EXPECT_EQ(pyjson::Compact(FailedPoint(std::nullopt, points[0])),
            R"({"row":"s1","ok":false,"error":"The IED did not confirm the new value."})");
  EXPECT_EQ(pyjson::Compact(FailedPoint(std::string("IED is not running"), points[0])),
            R"({"row":"s1","ok":false,"error":"IED is not running"})");
}

}  // namespace
}  // namespace runtime
