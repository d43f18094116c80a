/*
 * Tests the range, probe and route functions with JSON texts as input and plain text as output.
 * Small helpers decode the input, call the function and pass the result or the thrown error
 * through Outcome, so success and failure are compared in the same way. Refusals show up as
 * "Error: " and a message, while malformed data shows the name of a Python exception. Many cases
 * sit on either side of a limit, so a changed bound or a changed order of checks shows as a
 * different text.
 */
#include "gateway/ranges.h"

#include <gtest/gtest.h>

#include <string>

#include "gateway/test_util.h"

namespace gateway {
namespace {

using pyjson::Decode;
using testing::Outcome;

// Compact writes the keys in stored order, so comparing texts also checks the order in which
// ValidateRanges sets them.
std::string Ranges(const std::string& json) {
  return Outcome([&] { return pyjson::Compact(Value(ValidateRanges(Decode(json)))); });
}

TEST(Ranges, Table) {
  // The closing bracket is left off so that the cases can either end the list at 20 entries or
  // append one more.
  std::string twenty = "[";
  for (int i = 0; i < 20; ++i) twenty += std::string(i ? "," : "") + R"({"table":"coils","start":0,"count":1})";
  // The limits are met from both sides: 62 values of float32 take 124 of 125 registers, while 63
  // would need 126. A start of 65534 leaves room for one float32, and 65535 does not. The list
  // with a bad second entry shows that the number in the message belongs to the entry, counted
  // from 1.
  struct Case {
    std::string in, want;
  } cases[] = {
      {twenty + "]", ""},
      {twenty + R"(,{"table":"coils","start":0,"count":1}])", "Error: Send at most 20 Modbus ranges"},
      {"{}", "Error: Send at most 20 Modbus ranges"},
      {R"([{"table":"holding_registers","start":5,"count":2}])",
       R"([{"table":"holding_registers","start":5,"count":2,"data_type":"uint16","word_order":"big"}])"},
      {R"([{"word_order":"little","count":2000,"start":0,"table":"coils"}])",
       R"([{"table":"coils","start":0,"count":2000,"data_type":"bool","word_order":"little"}])"},
      {R"([{"table":"coils","start":0,"count":1,"data_type":"uint16"}])",
       "Error: Range 1: coils and inputs are read as bool, registers as uint16, int16, uint32, "
       "int32 or float32"},
      {R"([{"table":"input_registers","start":0,"count":1,"data_type":"bool"}])",
       "Error: Range 1: coils and inputs are read as bool, registers as uint16, int16, uint32, "
       "int32 or float32"},
      {R"([{"table":"holding_registers","start":0,"count":62,"data_type":"float32"}])", ""},
      {R"([{"table":"coils","start":0,"count":1},{"table":"holding_registers","start":0,"count":63,"data_type":"float32"}])",
       "Error: Range 2: read 1 to 62 values of this type in one range"},
      {R"([{"table":"holding_registers","start":65535,"count":1}])", ""},
      {R"([{"table":"holding_registers","start":65535,"count":1,"data_type":"float32"}])",
       "Error: Range 1: the range runs past address 65535"},
      {R"([{"table":"holding_registers","start":65534,"count":1,"data_type":"float32"}])", ""},
      {R"([{"table":"coils","start":true,"count":1}])",
       "Error: Range 1: the start address is a whole number from 0 to 65535"},
      {R"([{"table":"coils","start":10.0,"count":1}])",
       "Error: Range 1: the start address is a whole number from 0 to 65535"},
      {R"([{"table":"coils","start":0,"count":1,"word_order":"BIG"}])",
       "Error: Range 1: the word order is big (high word first) or little"},
      {R"([{"table":"tables","start":0,"count":1}])",
       "Error: Range 1: choose coils, discrete inputs, holding registers or input registers"},
      {R"([5])", "Error: Range 1: choose coils, discrete inputs, holding registers or input registers"},
      {R"([{"table":["coils"]}])", "TypeError: unhashable type: 'list'"},
  };
  for (const auto& c : cases) {
    const std::string got = Ranges(c.in);
    // An empty want asks just that the range is not refused. rfind with position 0 matches at the
    // start of the text and nowhere else.
    if (c.want.empty()) {
      EXPECT_EQ(got.rfind("Error", 0), std::string::npos) << c.in << " -> " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
}

TEST(Ranges, Probe) {
  // Arguments are JSON texts, so a table name needs inner quotes, while a bare true arrives as a
  // Boolean.
  auto probe = [](const char* table, const char* first, const char* last) {
    return Outcome([&] {
      Probe p = ValidateProbe(Decode(table), Decode(first), Decode(last));
      return p.table + " " + std::to_string(p.first) + "-" + std::to_string(p.last);
    });
  };
  // Both ends count, so this is 10099 - 100 + 1 = 10000 addresses, the most allowed. The next case
  // has one more.
  EXPECT_EQ(probe("\"holding_registers\"", "100", "10099"), "holding_registers 100-10099");
  EXPECT_EQ(probe("\"holding_registers\"", "100", "10100"),
            "Error: Find registers checks 1 to 10000 addresses at a time");
  // A reversed span is refused by the size check, not by the address check, as both ends are valid
  // addresses.
  EXPECT_EQ(probe("\"coils\"", "200", "100"),
            "Error: Find registers checks 1 to 10000 addresses at a time");
  EXPECT_EQ(probe("\"coils\"", "true", "100"), "Error: Addresses are whole numbers from 0 to 65535");
  EXPECT_EQ(probe("\"coils\"", "0", "65536"), "Error: Addresses are whole numbers from 0 to 65535");
  // The table is checked before the addresses, and this message has no "Range 1: " prefix because
  // a probe is a single request.
  EXPECT_EQ(probe("\"bits\"", "0", "1"),
            "Error: Choose coils, discrete inputs, holding registers or input registers");

  // Prints each range as start(count)type, so one line shows where the chunks begin and how long
  // they are.
  auto from = [](const std::string& spans, const char* type) {
    return Outcome([&] {
      std::string out;
      // The decoded value stays in a named local because RangesFromProbe takes the list inside it
      // by reference.
      const Value list = Decode(spans);
      const ListPtr ranges = RangesFromProbe(*list.AsList(), Decode(type));
      for (const Value& r : *ranges) {
        const Object& o = *r.AsObject();
        out += pyjson::Compact(*o.Find("start")) + "(" + pyjson::Compact(*o.Find("count")) + ")" +
               o.Find("data_type")->AsString() + " ";
      }
      return out;
    });
  };
  const std::string regs = R"([{"table":"holding_registers","start":1000,"count":300}])";
  // 300 registers are cut at the limit of 125, which leaves 50 for the last range.
  EXPECT_EQ(from(regs, "\"uint16\""), "1000(125)uint16 1125(125)uint16 1250(50)uint16 ");
  // As float32 the same span holds 150 values. Each full chunk has 62 values and moves the start
  // by 124 registers, so one register of the limit stays unused.
  EXPECT_EQ(from(regs, "\"float32\""), "1000(62)float32 1124(62)float32 1248(26)float32 ");
  // The requested float32 gives way to bool for coils, and with it the width falls to 1 and the
  // chunk grows to 2000.
  EXPECT_EQ(from(R"([{"table":"coils","start":0,"count":2500}])", "\"float32\""),
            "0(2000)bool 2000(500)bool ");
  EXPECT_EQ(from(R"([{"table":"input_registers","start":7,"count":0}])", "\"uint16\""), "");
  // One float32 takes two of the three registers, and the odd one is not read.
  EXPECT_EQ(from(R"([{"table":"input_registers","start":7,"count":3}])", "\"float32\""),
            "7(1)float32 ");
  // The start is not checked for being whole here: a float goes through PlusInt's float sum and
  // comes out as 7.5.
  EXPECT_EQ(from(R"([{"table":"input_registers","start":7.5,"count":2}])", "\"uint16\""),
            "7.5(2)uint16 ");
  EXPECT_EQ(from(regs, "\"bool\""), "Error: Read registers as uint16, int16, uint32, int32 or float32");
  // A missing table and an unknown one both end in KeyError, but from different places: the first
  // from the key access, the second from the check against the read limits.
  EXPECT_EQ(from(R"([{"start":0,"count":1}])", "\"uint16\""), "KeyError: 'table'");
  EXPECT_EQ(from(R"([{"table":"bits","start":0,"count":1}])", "\"uint16\""), "KeyError: 'bits'");
  // A count of 1.0 fails although it is whole, because the type is tested and not the value.
  EXPECT_EQ(from(R"([{"table":"coils","start":0,"count":1.0}])", "\"uint16\""),
            "TypeError: 'float' object cannot be interpreted as an integer");
  EXPECT_EQ(from(R"([{"table":"coils","start":0,"count":"3"}])", "\"uint16\""),
            "TypeError: unsupported operand type(s) for //: 'str' and 'int'");
  // The count has 24 digits, more than 64 bits can hold, so it decodes as a big integer.
  EXPECT_EQ(from(R"([{"table":"coils","start":0,"count":123456789012345678901234}])", "\"uint16\""),
            "OverflowError: the span count is too large");
  // The start is added when a chunk is built, so this error needs a count of at least 1 to appear.
  EXPECT_EQ(from(R"([{"table":"coils","start":"0","count":1}])", "\"uint16\""),
            "TypeError: can only concatenate str (not \"int\") to str");
  EXPECT_EQ(from(R"([{"table":"coils","start":null,"count":1}])", "\"uint16\""),
            "TypeError: unsupported operand type(s) for +: 'NoneType' and 'int'");
  // A negative count rounds down, away from zero; truncation would give -1.
  EXPECT_EQ(SpanCount(Value(-3), 2), -2);
  EXPECT_EQ(SpanCount(Value(true), 1), 1);
}

TEST(Routes, Table) {
  // The first case drops the unknown key x and fills in select, and the second shows that select 1
  // becomes false. 16777216 is one above the highest address. In the case with an object as kind,
  // the TypeError comes before the missing upstream keys are noticed.
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"([{"upstream":1,"upstream_kind":"command_single","kind":"coil","address":5,"x":1}])",
       R"([{"upstream":1,"upstream_kind":"command_single","kind":"coil","address":5,"select":true}])"},
      {R"([{"upstream":1,"upstream_kind":"command_double","kind":"double","address":5,"select":1}])",
       R"([{"upstream":1,"upstream_kind":"command_double","kind":"double","address":5,"select":false}])"},
      {R"([{"upstream":1,"upstream_kind":"command_step","kind":"coil","address":5}])",
       "Error: Route 1: the upstream command is a single or double command"},
      {R"([{"upstream":1,"upstream_kind":"command_single","kind":"analog_output","address":5}])",
       "Error: Route 1: the device command is single, double, binary_output or coil"},
      {R"([{"upstream":16777216,"upstream_kind":"command_single","kind":"coil","address":5}])",
       "Error: Route 1: upstream must be a whole number"},
      {R"([{"upstream":0,"upstream_kind":"command_single","kind":"coil","address":true}])",
       "Error: Route 1: address must be a whole number"},
      {R"([{"kind":{}}])", "TypeError: unhashable type: 'dict'"},
      {"{}", "Error: Send at most 500 command routes as a list"},
  };
  // Each want is the complete text, so the result's key order and the full wording of an error are
  // both fixed.
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome([&] { return pyjson::Compact(Value(ValidateRoutes(Decode(c.in)))); }), c.want)
        << c.in;
  }
}

}  // namespace
}  // namespace gateway
