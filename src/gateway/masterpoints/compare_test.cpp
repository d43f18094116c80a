/*
 * Exercises Compare and CheckAgainstIED on point lists and received rows written as JSON text.
 * Compare's answer is flattened into short strings, so one expected vector describes a whole
 * scenario; separate tests look at row fields, counts and the cap on untaken values. The check
 * against the IED runs over small builders that vary kind, state, value and scale. The tests share
 * no changing state, so they can run in any order.
 */
#include "gateway/masterpoints/compare.h"

#include <gtest/gtest.h>

#include <string>

namespace gateway::masterpoints {
namespace {

// Returns a copy, because the decoded value is a temporary that ends with this statement. The text
// must be a JSON array, since the result of AsList is dereferenced unchecked.
List L(std::string_view json) { return *pyjson::Decode(json).AsList(); }

// "state|reason|received_key" per row, then "extra:key:list_type" per untaken value.
std::vector<std::string> Summary(const Object& result) {
  // List rows come first and untaken values after them, each in the order Compare gave, so the
  // expected vectors also pin the order.
  std::vector<std::string> out;
  for (const Value& r : *result.Find("rows")->AsList()) {
    const Object* o = r.GetObject();
    out.push_back(Text(o, "state") + "|" + Text(o, "reason") + "|" + Text(o, "received_key"));
  }
  for (const Value& r : *result.Find("not_in_list")->AsList()) {
    // A received value that fits no list type carries a null list_type, so null is tested before
    // AsString. The int64 holding register in the "modbus tables" case takes this path and prints
    // "extra:x:null".
    const Value* t = r.AsObject()->Find("list_type");
    out.push_back("extra:" + Text(r.GetObject(), "key") + ":" +
                  (t->IsNull() ? "null" : t->AsString()));
  }
  return out;
}

using V = std::vector<std::string>;

// Each case fixes the state, the exact reason text and the received key together, so rewording a
// reason in Compare means changing it here too.
TEST(MasterCompare, Scenarios) {
  // The first flag is connected and the second is asked: {false, false} gives the "Not connected"
  // reason, while {true, false} waits for the interrogation or the reading to finish.
  const Link asked{true, true};
  // The cases pin how rows are matched. In "exact beats other" the double point stands first at
  // IOA 100, yet the single point is taken and the double is left over. On DNP3, analog 3 does not
  // answer for binary 3, so the point is missing rather than of the wrong type; Modbus coil 7 and
  // discrete input 7 are likewise separate. A DNP3 crob takes the binary output status at its
  // index, but an IEC 104 command takes nothing. In "skipped", a non-object, a type foreign to the
  // protocol and a text address yield no rows at all.
  const struct {
    const char* name;
    std::string protocol, list, received;
    Link link;
    V want;
  } cases[] = {
      {"empty", "iec104", "[]", "[]", asked, {}},
      {"received",
       "iec104",
       R"([{"type":"single","address":100}])",
       R"([{"key":"s","group":"single","address":100,"type":"M_SP_NA_1"}])",
       asked,
       {"received||s"}},
      {"wrong type",
       "iec104",
       R"([{"type":"single","address":100}])",
       R"([{"key":"d","group":"double","address":100,"type":"M_DP_NA_1"}])",
       asked,
       {"wrong_type|The device sends a Double point (M_DP_NA_1) at IOA 100, not a Single "
        "point.|d"}},
      {"exact beats other",
       "iec104",
       R"([{"type":"single","address":100}])",
       R"([{"key":"d","group":"double","address":100,"type":"M_DP_NA_1"},
           {"key":"s","group":"single","address":100,"type":"M_SP_NA_1"}])",
       asked,
       {"received||s", "extra:d:double"}},
      {"dnp3 spaces",
       "dnp3",
       R"([{"type":"binary","address":3}])",
       R"([{"key":"a","group":"analog","address":3,"type":"g30"}])",
       asked,
       {"missing|Nothing received at index 3 after the integrity poll.|", "extra:a:analog"}},
      {"modbus data type",
       "modbus",
       R"([{"type":"holding_float32","address":100}])",
       R"([{"key":"h","group":"holding_register","address":100,"type":"int16"}])",
       asked,
       {"wrong_type|Read as int16 at address 100, but the list says float32. Check the ranges in "
        "What to read.|h"}},
      {"modbus tables",
       "modbus",
       R"([{"type":"coil","address":7}])",
       R"([{"key":"d","group":"discrete_input","address":7,"type":"bool"},
           {"key":"c","group":"coil","address":7,"type":"bool"},
           {"key":"x","group":"holding_register","address":9,"type":"int64"}])",
       asked,
       {"received||c", "extra:d:discrete_input", "extra:x:null"}},
      {"crob status",
       "dnp3",
       R"([{"type":"crob","address":5},{"type":"crob","address":6}])",
       R"([{"key":"b","group":"binary_output","address":5,"type":"g10"}])",
       asked,
       {"received||b", "command|A command point: no output status at this index yet. Use Send.|"}},
      {"104 command",
       "iec104",
       R"([{"type":"command_double","address":5}])",
       R"([{"key":"d","group":"double","address":5,"type":"M_DP_NA_1"}])",
       asked,
       {"command|A command point: devices do not report commands. Use Send.|", "extra:d:double"}},
      {"not connected",
       "iec104",
       R"([{"type":"single","address":1}])",
       "[]",
       Link{false, false},
       {"waiting|Not connected. Connect to compare.|"}},
      {"not asked 104",
       "iec104",
       R"([{"type":"single","address":1}])",
       "[]",
       Link{true, false},
       {"waiting|Waiting for the general interrogation to finish.|"}},
      {"not asked modbus",
       "modbus",
       R"([{"type":"coil","address":1}])",
       "[]",
       Link{true, false},
       {"waiting|Waiting for reading to finish.|"}},
      {"skipped",
       "iec104",
       R"([1,{"type":"crob","address":1}])",
       R"([{"key":"n","group":"single","address":"1"}])",
       asked,
       {}},
  };
  for (const auto& c : cases) {
    // The case name is printed on failure, because the loop gives every case the same source
    // position.
    ObjectPtr r = Compare(c.protocol, L(c.list), L(c.received), c.link);
    EXPECT_EQ(Summary(*r), c.want) << c.name;
  }
}

// One received point, one missing point and one command cover three states in a single answer, so
// the counts can be checked against a total of 3.
TEST(MasterCompare, RowFieldsAndCounts) {
  ObjectPtr r = Compare(
      "iec104", L(R"([{"id":"m1","type":"float","address":1,"scale":2.0,"offset":0.0,"unit":"A"},
                              {"id":"m2","type":"single","address":2},{"type":"command_single","address":3,"command":"single","value":1,"select":true}])"),
      L(R"([{"key":"f","group":"float","address":1,"type":"M_ME_NC_1","value":2.5,
                               "value_text":"2.5","quality_text":"","good":true,"stale":1,"time_ms":7,"cause":"spont"}])"),
      Link{true, true});
  // Comparing the marshalled text also fixes the order of the counts and requires zero counts to
  // be present.
  EXPECT_EQ(
      r->Find("counts")->AsObject()->MarshalJSON(),
      R"({"received":1,"missing":1,"wrong_type":0,"waiting":0,"command":1,"not_in_list":0,"total":3})");
  // The reference points into the answer held by r, so r has to outlive it.
  const Object& row = *(*r->Find("rows")->AsList())[0].AsObject();
  std::vector<std::string> keys;
  for (const auto& e : row.entries()) keys.push_back(e.key);
  // Key order is part of the expectation: adding or moving a field in Compare's row must be
  // mirrored here.
  EXPECT_EQ(keys, (V{"id", "point", "command", "state", "reason", "received_key", "received_group",
                     "received_type", "value", "value_text", "engineering", "quality_text", "good",
                     "stale", "time_ms", "cause"}));
  // The engineering text is value times scale plus offset, then the unit: 2.5 * 2.0 + 0.0 = 5,
  // shown as "5 A".
  EXPECT_EQ(Text(&row, "engineering"), "5 A");
  // The input has the integer 1 for stale, not a JSON true, and the row must still carry a
  // boolean, which is false here.
  EXPECT_FALSE(row.Find("stale")->AsBool());
  // The kind comes from the point's "command" field ("single"), not from its type
  // ("command_single").
  EXPECT_EQ((*r->Find("rows")->AsList())[2].AsObject()->Find("command")->AsObject()->MarshalJSON(),
            R"({"kind":"single","address":3,"value":1,"select":true})");
  EXPECT_TRUE(r->Find("asked")->AsBool());
}

// A device that filled the received table: the comparison lists the first untaken rows only
// and counts them all, so its answer stays one page.
TEST(MasterCompare, AFullTableListsAPageOfUntakenRows) {
  List received;
  // Addresses 0 to 65535 give 65,536 rows, the full size of the received table.
  for (int64_t a = 0; a < 65536; ++a) {
    auto row = pyjson::NewObjectSize(8);
    row->Set("key", "float:" + std::to_string(a))
        .Set("group", "float")
        .Set("address", a)
        .Set("type", "M_ME_NC_1")
        .Set("value_text", "1.5")
        .Set("quality_text", "good")
        .Set("label", std::string(80, 'l'))
        .Set("good", true);
    // The row is moved into the list, so a fresh object is needed on every turn.
    received.emplace_back(std::move(row));
  }
  ObjectPtr r = Compare("iec104", L(R"([{"id":"m1","type":"float","address":3}])"), received,
                        Link{true, true});
  const List& extra = *r->Find("not_in_list")->AsList();
  ASSERT_EQ(extra.size(), kMaxNotInList);
  EXPECT_EQ(Text(extra.front().GetObject(), "key"), "float:0");
  // Index 3 would be address 3 if nothing were taken; the list's point takes that one, so every
  // later row moves up by one.
  EXPECT_EQ(Text(extra[3].GetObject(), "key"), "float:4");  // float:3 is the list's
  // The count ignores the cap: 65,536 received less the 1 taken is 65,535, although only 5,000
  // rows are listed.
  EXPECT_EQ(r->Find("counts")->AsObject()->Find("not_in_list")->AsInt(), 65535);
  // The bound is 5 MiB for the whole answer, roughly 1 KiB for each of the 5,000 listed rows.
  EXPECT_LT(r->MarshalJSON().size(), size_t{5} << 20);
}

// The expected ok has three values: true for agreement, false for a mismatch, and null when no
// verdict is possible.
TEST(MasterCompare, CheckAgainstIED) {
  // The value is pasted into the JSON unquoted, so a caller passes its own quotes for text, as in
  // "\"x\"".
  auto row = [](std::string_view kind, std::string_view state, std::string_view value) {
    return pyjson::Decode(R"({"point":{"from":{"protocol":"iec104","address":100,"kind":")" +
                          std::string(kind) + R"("}},"state":")" + std::string(state) +
                          R"(","value":)" + std::string(value) + "}");
  };
  // The defaults describe a point that is found and online, so only the two cases about absence
  // need to override them.
  auto mapped = [](std::string_view value, double scale, bool found = true, bool online = true) {
    return Mapped{found, online, pyjson::Decode(value), scale, "Bay1 LD0/XCBR1.Pos"};
  };
  // The IED value is scaled before comparing: 123.4 * 10 = 1234 matches a received 1234, but
  // 1234.2 does not. An integer point tolerates rounding: 10.4 agrees with 10 and 10.52 does not.
  // The last two rows show that the state decides before the values do: wrong_type gives false and
  // missing gives null.
  const struct {
    Value row;
    Mapped m;
    std::string want;  // ok|text
  } cases[] = {
      {row("double", "received", "1"), mapped("2", 1),
       "false|IED says Closed, master got Open: check the double point mapping."},
      {row("double", "received", "2.0"), mapped("2", 1), "true|Both say Closed."},
      {row("single", "received", "true"), mapped("0", 1),
       "false|IED says OFF, master got ON: check the single point mapping."},
      {row("single", "received", "\"x\""), mapped("1", 1), "true|Both say ON."},
      {row("float", "received", "1234"), mapped("123.4", 10), "true|Both say 1234."},
      {row("float", "received", "1234.2"), mapped("123.4", 10),
       "false|IED says 1234, master got 1234.2: check the scale and the type of this point."},
      {row("integer", "received", "10.4"), mapped("10", 1), "true|Both say 10.4."},
      {row("integer", "received", "10.52"), mapped("10", 1),
       "false|IED says 10, master got 10.52: check the scale and the type of this point."},
      {row("float", "received", "\"a\""), mapped("1", 1),
       "null|One of the values is not a number."},
      {row("double", "received", "1"), mapped("null", 0, false),
       "null|The gateway list has no double point at IOA 100 any more."},
      {row("double", "received", "1"), mapped("null", 1, true, false),
       "null|The IED has no value now (it is not running or not connected)."},
      {row("command_double", "received", "1"), mapped("1", 1),
       "null|A command point: use Send and watch the IED."},
      {row("float", "wrong_type", "1"), mapped("1", 1),
       "false|The master got another type at this address: check the gateway point type."},
      {row("float", "missing", "null"), mapped("1", 1),
       "null|The master has not received this point yet."},
  };
  for (const auto& c : cases) {
    ObjectPtr check = CheckAgainstIED("iec104", *c.row.AsObject(), c.m);
    ASSERT_NE(check, nullptr);
    // Null has to be ruled out before AsBool, since it means "cannot tell" and not false.
    const Value& ok = *check->Find("ok");
    std::string got = (ok.IsNull()   ? "null"
                       : ok.AsBool() ? "true"
                                     : "false") +
                      std::string("|") + Text(check.get(), "text");
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(Text(check.get(), "source"), "Bay1 LD0/XCBR1.Pos");
  }
  // A point without a from link gives a null pointer rather than an object with a null ok.
  EXPECT_EQ(CheckAgainstIED("iec104", *pyjson::Decode(R"({"point":{}})").AsObject(), {}), nullptr);
}

}  // namespace
}  // namespace gateway::masterpoints
