/*
 * Checks how PollRanges packs Modbus points into as few read ranges as the protocol's limits
 * allow. P and Series build the point objects, and Lines turns the resulting ranges into short
 * text lines. One table of cases then compares these lines, so the order of the ranges is checked
 * along with their content.
 */
#include <gtest/gtest.h>

#include <string>

#include "gateway/masterpoints/points.h"

namespace gateway::masterpoints {
namespace {

// Compact "table start count data_type word_order" lines of the ranges.
std::string Lines(const List& ranges) {
  std::string out;
  // Reading relies on the five keys being present in every range, even when word_order is an empty
  // text.
  for (const Value& r : ranges) {
    const Object& o = *r.AsObject();
    out += o.Find("table")->AsString() + " " + std::to_string(o.Find("start")->AsInt()) + " " +
           std::to_string(o.Find("count")->AsInt()) + " " + o.Find("data_type")->AsString() + " " +
           o.Find("word_order")->AsString() + "\n";
  }
  return out;
}

Value P(std::string_view table, std::string_view type, int64_t address, int64_t registers,
        std::string_view order = "big") {
  // Sets only the five keys that the ranges are built from; there is no type or id, so the cases
  // do not depend on the point catalogue.
  auto o = pyjson::NewObject();
  o->Set("table", table).Set("data_type", type).Set("word_order", order);
  o->Set("registers", registers).Set("address", address);
  return Value(o);
}

List Series(std::string_view table, std::string_view type, int64_t from, int64_t n, int64_t step,
            int64_t registers) {
  List out;
  // The step is in registers, so for two-register values it must be 2 to make neighbours touch
  // without overlapping.
  for (int64_t i = 0; i < n; ++i) out.push_back(P(table, type, from + i * step, registers));
  return out;
}

TEST(MasterPollRanges, Cases) {
  // Has neither an address nor a word_order. The expected line starts at 0 and ends in a blank,
  // where the empty order is printed.
  auto noaddr = pyjson::NewObject();
  noaddr->Set("table", "coils").Set("data_type", "bool").Set("registers", 1);
  // The count is in values, not registers. A read holds 125 registers, so 62 float32 values (124
  // registers) fit and a 63rd would need 126; the next range starts at 124. Coils go up to 2000.
  // Different data types or word orders never share a range, and the data type sorts before the
  // start, so int16 at 101 comes ahead of int32 at 100. An int32 starting at 101, inside the one
  // at 100, gets no range. Points of an unknown table are not joined, even at neighbouring
  // addresses.
  const struct {
    const char* name;
    List points;
    std::string want;
  } cases[] = {
      {"empty", {}, ""},
      {"not modbus",
       {pyjson::Decode(R"({"type":"single","address":1})"), Value(3),
        pyjson::Decode(R"({"table":"","registers":1})")},
       ""},
      {"gap",
       {P("holding_registers", "int16", 1, 1), P("holding_registers", "int16", 2, 1),
        P("holding_registers", "int16", 5, 1), P("holding_registers", "int16", 3, 1)},
       "holding_registers 1 3 int16 big\nholding_registers 5 1 int16 big\n"},
      {"125 registers", Series("holding_registers", "int16", 0, 130, 1, 1),
       "holding_registers 0 125 int16 big\nholding_registers 125 5 int16 big\n"},
      {"62 two-register values", Series("holding_registers", "float32", 0, 70, 2, 2),
       "holding_registers 0 62 float32 big\nholding_registers 124 8 float32 big\n"},
      {"2000 coils", Series("coils", "bool", 0, 2001, 1, 1),
       "coils 0 2000 bool big\ncoils 2000 1 bool big\n"},
      {"repeat", {P("coils", "bool", 4, 1), P("coils", "bool", 4, 1)}, "coils 4 1 bool big\n"},
      {"two data types",
       {P("holding_registers", "int32", 100, 2), P("holding_registers", "int16", 101, 1)},
       "holding_registers 101 1 int16 big\nholding_registers 100 1 int32 big\n"},
      {"inside a wide value",
       {P("holding_registers", "int32", 100, 2), P("holding_registers", "int32", 101, 2)},
       "holding_registers 100 1 int32 big\n"},
      {"word orders",
       {P("input_registers", "float32", 0, 2, "little"), P("input_registers", "float32", 0, 2)},
       "input_registers 0 1 float32 big\ninput_registers 0 1 float32 little\n"},
      {"key order",
       {P("input_registers", "int16", 1, 1), P("holding_registers", "int16", 1, 1),
        P("discrete_inputs", "bool", 1, 1), P("coils", "bool", 9, 1), P("coils", "bool", 1, 1)},
       "coils 1 1 bool big\ncoils 9 1 bool big\ndiscrete_inputs 1 1 bool big\n"
       "holding_registers 1 1 int16 big\ninput_registers 1 1 int16 big\n"},
      {"no address", {Value(noaddr)}, "coils 0 1 bool \n"},
      {"no width", {P("coils", "bool", 1, 0), P("coils", "bool", 2, -1)}, ""},
      {"unknown table",
       {P("x", "int16", 1, 1), P("x", "int16", 2, 1)},
       "x 1 1 int16 big\nx 2 1 int16 big\n"},
  };
  for (const auto& c : cases) {
    // The case name is printed on failure, since the expected lines alone do not tell which rule
    // broke.
    EXPECT_EQ(Lines(*PollRanges(c.points)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace gateway::masterpoints
