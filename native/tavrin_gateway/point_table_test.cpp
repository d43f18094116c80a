#include "tavrin_gateway/point_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin_gateway {
namespace {

using nlohmann::json;

std::string ReplaceError(const char* points) {
  PointTable table;
  try {
    table.Replace(json::parse(points));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(GatewayPointTableTest, AddressSpacesAndRefusals) {
  struct Case {
    const char* points;
    std::string error;
  };
  const Case cases[] = {
      {R"([])", ""},
      {R"(null)", ""},
      {R"([{"id":"a","kind":"single","address":5},{"id":"b","kind":"double","address":5}])", ""},
      {R"([{"id":"a","kind":"command_setpoint","address":5},
           {"id":"b","kind":"command_single","address":5}])",
       ""},
      {R"([{"id":"a","kind":"command_single","address":5},
           {"id":"b","kind":"command_step","address":5}])",
       "Two points use address 5 (command)"},
      {R"([{"id":"a","kind":"single","address":1},{"id":"a","kind":"single","address":2}])",
       "Two points use id a"},
      {R"([{"id":"a","kind":"Single","address":1}])", "Unknown point kind Single"},
      // The address is read before the kind is checked.
      {R"([{"id":"a","kind":"nonsense"}])",
       "[json.exception.out_of_range.403] key 'address' not found"},
      {R"([{"id":"a","kind":"single","address":"5"}])",
       "[json.exception.type_error.302] type must be number, but is string"},
      {R"([5])", "[json.exception.type_error.304] cannot use at() with number"},
      {R"([{"id":"a","kind":"float","address":1,"scale":"x"}])",
       "[json.exception.type_error.302] type must be number, but is string"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplaceError(c.points), c.error) << c.points;
}

TEST(GatewayPointTableTest, FieldsAndLookups) {
  PointTable table;
  table.Replace(json::parse(R"([
    {"id":"t","kind":"float","address":3.7,"scale":0.5,"word_order":"low_first"},
    {"id":"u","kind":"command_single","address":true,"monitor_only":true,"word_order":"Low_first"},
    {"id":"s","kind":"command_setpoint","address":9,"format":"int16"}])"));
  const auto t = table.FindByAddress("float", 3);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, "t");
  EXPECT_EQ(t->scale, 0.5);
  EXPECT_TRUE(t->low_first);
  EXPECT_TRUE(t->is_invalid());  // no value has come yet
  const auto u = table.FindByAddress("command", 1);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->monitor_only);
  EXPECT_FALSE(u->low_first);
  EXPECT_EQ(table.FindByAddress("setpoint", 9)->format, "int16");
  EXPECT_FALSE(table.FindByAddress("command", 9));
  std::vector<std::string> ids;
  for (const GatewayPoint& p : table.Snapshot()) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"s", "t", "u"}));
}

TEST(GatewayPointTableTest, FailedReplaceKeepsTheOldTableAndValues) {
  PointTable table;
  table.Replace(json::parse(R"([{"id":"a","kind":"single","address":1}])"));
  table.ApplyValues(json::parse(R"([{"id":"a","value":1}])"));
  EXPECT_THROW(table.Replace(json::parse(R"([{"id":"b","kind":"x","address":1}])")),
               std::exception);
  EXPECT_EQ(table.FindById("a")->value, 1);
}

TEST(GatewayPointTableTest, ChangeDetection) {
  PointTable table;
  table.Replace(json::parse(R"([{"id":"a","kind":"single","address":1},
                                 {"id":"b","kind":"float","address":1}])"));
  using Ids = std::vector<std::string>;
  // The first sample is a change even at 0, because the source was not known yet.
  EXPECT_EQ(table.ApplyValues(json::parse(R"([{"id":"a","value":0,"time_ms":10}])")), Ids{"a"});
  EXPECT_EQ(table.ApplyValues(json::parse(R"([{"id":"a","value":0,"time_ms":20}])")), Ids{});
  EXPECT_EQ(table.FindById("a")->time_ms, 10);
  EXPECT_EQ(table.ApplyValues(json::parse(R"([{"id":"a","value":0,"quality":2}])")), Ids{"a"});
  EXPECT_TRUE(table.FindById("a")->is_invalid());
  EXPECT_EQ(
      table.ApplyValues(json::parse(R"([{"id":"a","value":0,"quality":2,"source_ok":false}])")),
      Ids{"a"});
  EXPECT_EQ(table.ApplyValues(json::parse(R"([{"id":"b","value":true},{"id":"b","value":2.5},
                                              {"id":"zz"}])")),
            (Ids{"b", "b"}));
  EXPECT_EQ(table.FindById("b")->value, 2.5);
  EXPECT_EQ(table.ApplyValues(json(nullptr)), Ids{});
  // A faulty entry ends the request; the entries before it stay applied.
  EXPECT_THROW(table.ApplyValues(json::parse(R"([{"id":"b","value":7},{"id":"a","value":"x"}])")),
               nlohmann::json::type_error);
  EXPECT_EQ(table.FindById("b")->value, 7);
}

TEST(GatewayPointTableTest, KindHelpers) {
  EXPECT_EQ(AddressSpaceOf("command_setpoint"), "setpoint");
  EXPECT_EQ(AddressSpaceOf("command_double"), "command");
  EXPECT_EQ(AddressSpaceOf("step_position"), "step_position");
  EXPECT_TRUE(IsCommandKind("command_step"));
  EXPECT_FALSE(IsCommandKind("single"));
}

}  // namespace
}  // namespace tavrin_gateway
