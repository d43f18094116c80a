/*
 * Checks the rules for SCADA master points from a single point up to the stored master section.
 * The single-point tests give CheckPoint JSON text and compare either the problem or the
 * normalised JSON. The list tests run Validate, which adds ids and finds clashes, and
 * ValidateError turns its exception into a text that can be compared. The remaining tests cover
 * what is derived from points: commands, occupied cells, engineering texts and the list stored per
 * protocol. Expected objects are compared as serialised text, so key order and the difference
 * between 1 and 1.0 are part of what is checked.
 */
#include "gateway/masterpoints/points.h"

#include <gtest/gtest.h>

#include <string>

#include "apperr/error.h"

namespace gateway::masterpoints {
namespace {

// The cases rely on the decoder keeping 5 and 5.0 apart and on its reading the bare word NaN,
// since the expected problems depend on both.
Value J(std::string_view text) { return pyjson::Decode(text); }
// A null object becomes the text "null", so a missing result shows up as a failed comparison
// instead of a null dereference.
std::string S(const ObjectPtr& o) { return o ? o->MarshalJSON() : "null"; }

// Every problem text and the boundaries that lead to it; the point passes when problem is "".
TEST(MasterCheckPoint, ProblemsAndBoundaries) {
  // Used below with two blanks on either side, 124 characters in all, and still accepted: the name
  // is trimmed before its length is measured.
  const std::string name120(120, 'x');
  const std::string name121 = std::string(119, 'x') + "\xc3\xa9\xc3\xa9";  // 121 characters
  // 118 letters and two two-byte characters make 120 characters but 122 bytes. The case passes
  // only if the limit counts characters, not bytes.
  const std::string name120u = std::string(118, 'x') + "\xc3\xa9\xc3\xa9";
  // Address limits are tried on both sides, as 16777215 and 16777216 for the IOA. A
  // holding_float32 takes two registers, so its last start is 65534, while a holding_int16 may sit
  // at 65535. The address must be a JSON integer: 5.0, "5" and true are refused. A null scale or
  // from counts as not given, but an empty list as from is an error.
  const struct {
    std::string protocol, point, problem;
  } cases[] = {
      {"iec104", "[]", "a point must be an object"},
      {"iec104", R"({"type":"crob","address":1})", "choose one of the IEC 104 types"},
      {"dnp3", R"({"type":5,"address":1})", "choose one of the DNP3 types"},
      {"iec104", R"({"type":"single","address":0})",
       "the IOA is a whole number from 1 to 16777215"},
      {"iec104", R"({"type":"single","address":16777215})", ""},
      {"iec104", R"({"type":"single","address":16777216})",
       "the IOA is a whole number from 1 to 16777215"},
      {"dnp3", R"({"type":"binary","address":70000})",
       "the index is a whole number from 0 to 65535"},
      {"modbus", R"({"type":"holding_float32","address":65535})",
       "the address is a whole number from 0 to 65534"},
      {"modbus", R"({"type":"holding_int16","address":65535})", ""},
      {"iec104", R"({"type":"single","address":5.0})",
       "the IOA is a whole number from 1 to 16777215"},
      {"iec104", R"({"type":"single","address":"5"})",
       "the IOA is a whole number from 1 to 16777215"},
      {"iec104", R"({"type":"single","address":true})",
       "the IOA is a whole number from 1 to 16777215"},
      {"iec104", R"({"type":"single","address":99999999999999999999999})",
       "the IOA is a whole number from 1 to 16777215"},
      {"iec104", R"({"type":"single","address":1,"name":"  )" + name120 + R"(  "})", ""},
      {"iec104", R"({"type":"single","address":1,"name":")" + name120u + R"("})", ""},
      {"iec104", R"({"type":"single","address":1,"name":")" + name121 + R"("})",
       "the name has at most 120 characters and the unit at most 16"},
      {"iec104", R"({"type":"single","address":1,"unit":"12345678901234567"})",
       "the name has at most 120 characters and the unit at most 16"},
      {"iec104", R"({"type":"single","address":1,"scale":0})",
       "the scale is a number other than 0 and the offset a number"},
      {"iec104", R"({"type":"single","address":1,"scale":true})",
       "the scale is a number other than 0 and the offset a number"},
      {"iec104", R"({"type":"single","address":1,"scale":"2"})",
       "the scale is a number other than 0 and the offset a number"},
      {"iec104", R"({"type":"single","address":1,"scale":2e12})",
       "the scale is a number other than 0 and the offset a number"},
      {"iec104", R"({"type":"single","address":1,"offset":NaN})",
       "the scale is a number other than 0 and the offset a number"},
      {"iec104", R"({"type":"single","address":1,"offset":-1e12,"scale":null})", ""},
      {"iec104", R"({"type":"command_double","address":1,"value":0})",
       "the command value of a Double command is 1 or 2"},
      {"iec104", R"({"type":"command_single","address":1,"value":2})",
       "the command value of a Single command is 0 or 1"},
      {"iec104", R"({"type":"command_double","address":1,"value":"1"})",
       "the command value is a number"},
      {"iec104",
       R"({"type":"single","address":1,"from":{"protocol":"IEC104","address":1,"kind":"single"}})",
       "the copied-from part names the gateway protocol, address and kind"},
      {"iec104", R"({"type":"single","address":1,"from":{"protocol":"iec104","address":1}})",
       "the copied-from part names the gateway protocol, address and kind"},
      {"iec104", R"({"type":"single","address":1,"from":[]})",
       "the copied-from part names the gateway protocol, address and kind"},
      {"iec104", R"({"type":"single","address":1,"from":null})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.point);
    Checked r = CheckPoint(c.protocol, J(c.point));
    EXPECT_EQ(r.problem, c.problem);
    // The two results exclude each other: a refused point is null and an accepted one is not. A
    // point returned together with a problem would fail here even if the text were right.
    EXPECT_EQ(r.point == nullptr, !c.problem.empty());
  }
}

// The normalised form: key order, defaults, trimming, word order, select, values, ids, links.
TEST(MasterCheckPoint, NormalisedForms) {
  // Unknown keys are dropped. The ids m12 and m0 survive, while M12, m1a and m012345678901 are
  // emptied. Word order matters only for wide values: an int16 asked for as "little" comes out
  // "big", and "Little" with a capital is not recognised. A select that is no boolean, such as
  // "yes", falls back to the default, and Modbus commands come out with select false even when
  // true is sent. A command value of 1.0 is stored as 1.
  const struct {
    std::string protocol, point, want;
  } cases[] = {
      {"iec104", R"({"type":"single","address":7,"name":" a ","unit":" kV ","extra":1,"id":"m12"})",
       R"({"id":"m12","name":"a","type":"single","address":7,"scale":1.0,"offset":0.0,"unit":"kV"})"},
      {"iec104", R"({"type":"single","address":7,"id":"m0"})",
       R"({"id":"m0","name":"","type":"single","address":7,"scale":1.0,"offset":0.0,"unit":""})"},
      {"modbus", R"({"type":"holding_int16","address":3,"word_order":"little","select":true})",
       R"({"id":"","name":"","type":"holding_int16","address":3,"scale":1.0,"offset":0.0,"unit":"","table":"holding_registers","data_type":"int16","registers":1,"word_order":"big","command":"register","select":false,"value":0})"},
      {"modbus", R"({"type":"input_float32","address":3,"word_order":"little"})",
       R"({"id":"","name":"","type":"input_float32","address":3,"scale":1.0,"offset":0.0,"unit":"","table":"input_registers","data_type":"float32","registers":2,"word_order":"little"})"},
      {"modbus", R"({"type":"input_float32","address":3,"word_order":"Little"})",
       R"({"id":"","name":"","type":"input_float32","address":3,"scale":1.0,"offset":0.0,"unit":"","table":"input_registers","data_type":"float32","registers":2,"word_order":"big"})"},
      {"iec104", R"({"type":"command_double","address":9,"id":"M12"})",
       R"({"id":"","name":"","type":"command_double","address":9,"scale":1.0,"offset":0.0,"unit":"","command":"double","select":true,"value":2})"},
      {"iec104", R"({"type":"command_double","address":9,"value":1.0,"select":false,"id":"m1a"})",
       R"({"id":"","name":"","type":"command_double","address":9,"scale":1.0,"offset":0.0,"unit":"","command":"double","select":false,"value":1})"},
      {"iec104", R"({"type":"setpoint_float","address":9,"value":12.5,"id":"m012345678901"})",
       R"({"id":"","name":"","type":"setpoint_float","address":9,"scale":1.0,"offset":0.0,"unit":"","command":"setpoint_float","select":true,"value":12.5})"},
      {"dnp3", R"({"type":"crob_trip_close","address":4,"select":"yes"})",
       R"({"id":"","name":"","type":"crob_trip_close","address":4,"scale":1.0,"offset":0.0,"unit":"","command":"binary_output","select":true,"value":1,"code":"trip_close"})"},
      {"iec104",
       R"({"type":"double","address":9,"from":{"kind":"double","address":100,"protocol":"iec104","x":1}})",
       R"({"id":"","name":"","type":"double","address":9,"scale":1.0,"offset":0.0,"unit":"","from":{"protocol":"iec104","address":100,"kind":"double"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    Checked r = CheckPoint(c.protocol, J(c.point));
    // A failure here leaves the whole test, so the cases after it are not run.
    ASSERT_EQ(r.problem, "");
    EXPECT_EQ(S(r.point), c.want);
  }
}

// Runs Validate for its error alone and gives "" when nothing is thrown. The kind check does not
// stop the function, so the message is still returned and compared. An exception of another type
// is not caught and fails the calling test.
std::string ValidateError(std::string_view protocol, const Value& list) {
  try {
    Validate(protocol, list);
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
    return e.what();
  }
  return "";
}

TEST(MasterValidate, GivesIDsAfterTheHighestAndToRepeats) {
  // The highest number in the whole list counts, including ids further down. m7 stands last, yet
  // the second point already gets m8. The first m3 keeps its id and the repeated one becomes m9.
  ListPtr out = Validate("iec104", J(R"([{"type":"single","address":1,"id":"m3"},
      {"type":"single","address":2},{"type":"single","address":3,"id":"m3"},
      {"type":"single","address":4,"id":"m7"}])"));
  std::vector<std::string> ids;
  // The ids are collected in output order, which also proves that Validate keeps the points in the
  // order they were sent.
  for (const Value& p : *out) ids.push_back(p.AsObject()->Find("id")->AsString());
  EXPECT_EQ(ids, (std::vector<std::string>{"m3", "m8", "m9", "m7"}));
}

TEST(MasterValidate, ClashesAndListErrors) {
  // What clashes depends on the protocol. In IEC 104 a single point and a command share one range
  // of IOAs. In Modbus a float32 at 100 covers registers 100 and 101, so an int16 at 101 clashes
  // with it but a coil at 100 does not. The message gives the later point's own address: with the
  // two swapped it says 100, although the shared register is 101. In DNP3 crob and crob_trip_close
  // share an index, while crob and ao_float do not. The last case has five bad points, of which
  // three are spelled out and two counted.
  const struct {
    std::string protocol, list, error;
  } cases[] = {
      {"iec61850", "[]", "Choose IEC 104, DNP3 or Modbus TCP"},
      {"iec104", "{}", "Send the point list as a list of at most 5000 points"},
      {"iec104", R"([{"type":"single","address":100},{"type":"command_double","address":100}])",
       "Point 2: IOA 100 is already used by point 1"},
      {"modbus",
       R"([{"type":"holding_float32","address":100},{"type":"coil","address":100},{"type":"holding_int16","address":101}])",
       "Point 3: address 101 is already used by point 1"},
      {"modbus",
       R"([{"type":"holding_int16","address":101},{"type":"holding_float32","address":100}])",
       "Point 2: address 100 is already used by point 1"},
      {"dnp3",
       R"([{"type":"binary","address":3},{"type":"binary_output","address":3},{"type":"crob","address":3},{"type":"crob_trip_close","address":3}])",
       "Point 4: index 3 is already used by point 3"},
      {"dnp3",
       R"([{"type":"binary","address":3},{"type":"binary_output","address":3},{"type":"crob","address":3},{"type":"ao_float","address":3}])",
       ""},
      {"iec104",
       R"([1,2,{"type":"single","address":1},3,{"type":"x"},{"type":"single","address":0}])",
       "Point 1: a point must be an object; Point 2: a point must be an object; Point 4: a point "
       "must be an object; and 2 more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(ValidateError(c.protocol, J(c.list)), c.error);
  }
}

TEST(MasterValidate, HoldsAtMost5000Points) {
  auto list = pyjson::NewList();
  for (int i = 0; i < 5000; ++i) {
    auto p = pyjson::NewObject();
    // Addresses start at 1 because IOA 0 is refused, and they differ so that no clash hides the
    // size limit. No point has an id, so the last one must get m5000.
    p->Set("type", "single").Set("address", i + 1);
    list->push_back(Value(p));
  }
  ListPtr out = Validate("iec104", Value(list));
  ASSERT_EQ(out->size(), 5000u);
  EXPECT_EQ(out->back().AsObject()->Find("id")->AsString(), "m5000");
  list->push_back(Value(int64_t{1}));  // refused before any point is looked at
  // The added number is no object and would give a problem of its own. Seeing the limit's text
  // instead shows that the size is checked first.
  EXPECT_EQ(ValidateError("iec104", Value(list)),
            "Send the point list as a list of at most 5000 points");
}

TEST(MasterPoints, CommandOfAndCells) {
  // The select here is the text "true" and the code is empty. In the command the first becomes
  // false and the second is left out, so only a real boolean true switches select on.
  Value p = J(R"({"type":"holding_float32","address":10,"command":"registers_float","value":1.5,
                  "select":"true","code":"","word_order":"little"})");
  EXPECT_EQ(
      S(CommandOf("modbus", p)),
      R"({"kind":"registers_float","address":10,"value":1.5,"select":false,"word_order":"little"})");
  // A missing address becomes 0 and a missing value null, whereas a missing word_order is left out
  // altogether.
  EXPECT_EQ(S(CommandOf("dnp3", J(R"({"command":"binary_output","select":true,"code":"latch"})"))),
            R"({"kind":"binary_output","address":0,"value":null,"select":true,"code":"latch"})");
  // Without a "command" key there is nothing to send, and the result is a null pointer, not an
  // empty object.
  EXPECT_EQ(CommandOf("iec104", J(R"({"type":"single","address":1})")), nullptr);
  // A float32 at 10 occupies two cells, 10 and 11. An unknown type or an address written as 1.0
  // gives no cells at all, so such a point cannot block an address.
  EXPECT_EQ(Cells("modbus", p),
            (std::vector<Cell>{{"holding_registers", 10}, {"holding_registers", 11}}));
  EXPECT_TRUE(Cells("modbus", J(R"({"type":"nope","address":1})")).empty());
  EXPECT_TRUE(Cells("modbus", J(R"({"type":"coil","address":1.0})")).empty());
  // The number 5 in the list is not a point and must be passed over without an error. Taken gives
  // 0 for a free cell and a non-zero number for an occupied one.
  Use use = UseOf(
      "iec104", *J(R"([5,{"type":"single","address":1},{"type":"double","address":1}])").AsList());
  EXPECT_EQ(use.Taken({{"ioa", 1}}), 2u);
  EXPECT_EQ(use.Taken({{"ioa", 2}}), 0u);
}

TEST(MasterPoints, EngineeringTexts) {
  // The text is value times scale plus offset, as 5 * 2.5 + 0 = 12.5, followed by the unit. Six
  // significant digits are kept, so 1234570 reads 1.23457e+06. A value of true counts as 1. A
  // scale that is no number counts as 0, which leaves only the offset 3. A row of the group
  // "single" shows its value_text, and a value that is no number gives an empty text.
  const struct {
    std::string point, row, want;
  } cases[] = {
      {R"({"scale":2.5,"offset":0,"unit":"kV"})", R"({"group":"float","value":5})", "12.5 kV"},
      {R"({"scale":1234.57,"offset":0})", R"({"group":"counter","value":1000})", "1.23457e+06"},
      {R"({"scale":1e-5,"offset":0})", R"({"group":"scaled","value":true})", "1e-05"},
      {R"({"scale":"x","offset":3})", R"({"group":"analog","value":5})", "3"},
      {R"({"scale":1,"offset":0})", R"({"group":"single","value":1,"value_text":"ON"})", "ON"},
      {R"({"scale":1,"offset":0})", R"({"group":"float","value":"x"})", ""},
  };
  for (const auto& c : cases) {
    auto rows = ReadReceived(*J("[" + c.row + "]").AsList());
    ASSERT_TRUE(rows.empty());  // no address: not a received record
    auto row = J(c.row);
    // The address is set through the pointer to the row's own object, so the row passed to
    // ReadReceived below now has it and is accepted.
    row.AsObject()->Set("address", 1);
    rows = ReadReceived(pyjson::List{row});
    ASSERT_EQ(rows.size(), 1u);
    // Safe to index only because the size was asserted just above.
    EXPECT_EQ(Engineering(J(c.point), rows[0]), c.want) << c.row;
  }
}

TEST(MasterSection, StoredListWithListCheckIED) {
  Value master = J(R"({"check_ied":true,"point_list":{"iec104":[1],"dnp3":"x"},"z":1})");
  EXPECT_EQ(StoredList(master, "iec104")->size(), 1u);
  // An entry of the wrong type reads as an empty list, as does a point_list that is itself no
  // object. Callers get a list they can use in both cases.
  EXPECT_TRUE(StoredList(master, "dnp3")->empty());
  EXPECT_TRUE(StoredList(J(R"({"point_list":[]})"), "iec104")->empty());
  EXPECT_TRUE(CheckIED(master));
  // Only the boolean true switches the check on; the number 1 does not.
  EXPECT_FALSE(CheckIED(J(R"({"check_ied":1})")));

  // WithList returns a changed copy. The other protocols' entries are carried over untouched, even
  // the malformed "x", and a new protocol goes at the end of point_list.
  ObjectPtr out = WithList(master, "modbus", pyjson::NewList({Value(2)}));
  EXPECT_EQ(S(out),
            R"({"check_ied":true,"point_list":{"iec104":[1],"dnp3":"x","modbus":[2]},"z":1})");
  // The original must stay as it was, including the nested point_list, which a shallow copy would
  // have shared and changed.
  EXPECT_EQ(master.AsObject()->MarshalJSON(),
            R"({"check_ied":true,"point_list":{"iec104":[1],"dnp3":"x"},"z":1})");
  // A section without a point_list gets one.
  EXPECT_EQ(S(WithList(J("{}"), "dnp3", pyjson::NewList())), R"({"point_list":{"dnp3":[]}})");
}

}  // namespace
}  // namespace gateway::masterpoints
