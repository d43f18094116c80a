/*
 * Checks the point-list functions of the gateway by feeding them JSON text and comparing the
 * printed result with the expected text. List checks go through Check, which decodes the input,
 * runs ValidatePoints and flattens clean points, problems or a thrown failure into one string;
 * Problems cuts the problem lines out of that string for the table tests. The own-point tests call
 * NewOwnPoint, KeepOwn and OwnValue directly and return to Check for ids and targets. The
 * typed-controls hook is state shared by the whole process, so the test that sets it has to clear
 * it before it ends.
 */
#include "gateway/points.h"

#include <gtest/gtest.h>

#include <string>

#include "gateway/test_util.h"

namespace gateway {
namespace {

using pyjson::Decode;
using testing::Outcome;

// The signals and controls of i1 give the table rows both matching and mismatching kinds. The
// second IED has a numeric id and neither signals nor controls, and the lists still pass: those
// members are read only for an IED that a point names.
const char* kIEDs = R"([
  {"id": "i1", "name": "IED1",
   "signals": [{"ref": "LD/X.Pos.stVal", "kind": "Dbpos"}, {"ref": "LD/X.Ind.stVal", "kind": "BOOLEAN"},
               {"ref": "LD/M.Mag.f", "kind": "FLOAT32"}, {"ref": "LD/T.Pos.valWTr.posVal", "kind": "INT8"},
               {"ref": "LD/E.Beh.stVal", "kind": "Enum"}, {"ref": "LD/S.Str", "kind": "VisString255"}],
   "controls": [{"ref": "LD/X.Pos", "cdc": "DPC"}, {"ref": "LD/T.TapChg", "cdc": "BSC"},
                {"ref": "LD/A.Set", "cdc": "SPC"}]},
  {"id": 7, "name": "not entered"}
])";

// The clean points' ids and addresses, then the problems.
std::string Check(const std::string& protocol, const std::string& points,
                  const char* ieds = kIEDs) {
  // Outcome turns a thrown failure into text such as "KeyError: 'id'", so a test compares failures
  // and results in the same way.
  return Outcome([&] {
    // The decoded value stays in a local because ValidatePoints takes the list by reference, so it
    // must live until the call returns.
    const Value list = Decode(ieds);
    CheckedPoints r = ValidatePoints(protocol, Decode(points), *list.AsList());
    std::string out;
    for (const Value& p : *r.points) out += pyjson::Compact(p) + "\n";
    for (const auto& problem : r.problems) out += "! " + problem + "\n";
    return out;
  });
}

// Keeps only the problem lines of Check, without their mark and each closed by "|": "! Point 1:
// a\n! Point 2: b\n" becomes "Point 1: a|Point 2: b|". The search is for "! " anywhere in the
// text, so the points of a table row should not contain that pair of characters themselves.
std::string Problems(const std::string& protocol, const std::string& points) {
  std::string all = Check(protocol, points), out;
  for (size_t pos = 0; (pos = all.find("! ", pos)) != std::string::npos;) {
    // Check ends each problem with a newline, so one is found here for every mark; the next search
    // starts from it.
    size_t end = all.find('\n', pos);
    out += all.substr(pos + 2, end - pos - 2) + "|";
    pos = end;
  }
  // A failure of the whole list is shown as it is.
  if (out.empty() && all.find('\n') == std::string::npos) return all;
  // An empty result means that no point was refused. Clean points end in newlines and so do not
  // take the branch above, which is how a row can expect "".
  return out;
}

// Both points name the same signal and kind, so they get the same id and differ only by address:
// an id built from IED, reference and kind does not identify one point of the list. The unknown
// member x is left out, the description 12 becomes the text "12", a missing scale becomes 1.0 and
// the whole number 2 becomes 2.0.
TEST(Points, CleanPointsAndIds) {
  EXPECT_EQ(Check("iec104",
                  R"([{"kind":"double","ied":"i1","ref":"LD/X.Pos.stVal","address":20001,"x":1,
                      "description":12},
                     {"kind":"double","ied":"i1","ref":"LD/X.Pos.stVal","address":20002,"scale":2}])"),
            R"({"kind":"double","ied":"i1","ref":"LD/X.Pos.stVal","address":20001,"scale":1.0,"description":"12","id":"i1:LD/X.Pos.stVal:double"})"
            "\n"
            R"({"kind":"double","ied":"i1","ref":"LD/X.Pos.stVal","address":20002,"scale":2.0,"description":"","id":"i1:LD/X.Pos.stVal:double"})"
            "\n");
}

// Each row gives a protocol, a point list and the joined problems. Problems of type, address and
// scale carry only the point number; later ones add the IED name and reference, with "?" for an
// IED that is not found. Where two problems apply, the row fixes which one is told: a Modbus step
// command of an unknown IED reports the IED, not the missing command.
TEST(Points, ProblemTable) {
  // Shared by three elements that fail alike: a text, a number and an object whose kind is
  // "Single", since the case of a kind matters.
  const std::string choose =
      "choose a type (single, double, float, integer, command_single, command_double)";
  // The last argument is raw JSON put before the closing brace, so it must start with a comma.
  // Being raw, it can carry forms such as NaN, 12.0 or true, which the address and scale checks
  // have to refuse.
  auto p = [](const char* kind, const char* ref, const std::string& more = "") {
    return std::string(R"({"kind":")") + kind + R"(","ied":"i1","ref":")" + ref + "\"" + more + "}";
  };
  // The overlap rows depend on cells. On Modbus a float at 100 holds registers 100 and 101, so the
  // double at 101 is refused, while the single at 100 lies in the discrete space and passes. IEC
  // 104 has one space for all kinds, so even a command clashes with a float at 30001. Address 0 is
  // refused for IEC 104 but passes for Modbus, as the fourth point of that row shows.
  struct Case {
    std::string protocol, points, want;
  } cases[] = {
      {"iec104", R"(["x", 5, {"kind":"Single","address":1}])",
       "Point 1: " + choose + "|Point 2: " + choose + "|Point 3: " + choose + "|"},
      {"iec104", "[" + p("single", "LD/X.Ind.stVal", R"(,"address":0)") + "]",
       "Point 1: the address must be a whole number from 1 to 16777215|"},
      {"iec104", "[" + p("single", "LD/X.Ind.stVal", R"(,"address":16777216)") + "]",
       "Point 1: the address must be a whole number from 1 to 16777215|"},
      {"modbus", "[" + p("single", "LD/X.Ind.stVal", R"(,"address":65536)") + "," +
                     p("single", "LD/X.Ind.stVal", R"(,"address":12.0)") + "," +
                     p("single", "LD/X.Ind.stVal", R"(,"address":true)") + "," +
                     p("single", "LD/X.Ind.stVal", R"(,"address":0)") + "]",
       "Point 1: the address must be a whole number from 0 to 65535|Point 2: the address must be "
       "a whole number from 0 to 65535|Point 3: the address must be a whole number from 0 to "
       "65535|"},
      {"dnp3",
       "[" + p("single", "LD/X.Ind.stVal", R"(,"address":1,"scale":0)") + "," +
           p("single", "LD/X.Ind.stVal", R"(,"address":2,"scale":0.0)") + "," +
           p("single", "LD/X.Ind.stVal", R"(,"address":3,"scale":NaN)") + "," +
           p("single", "LD/X.Ind.stVal", R"(,"address":4,"scale":"1")") + "," +
           p("single", "LD/X.Ind.stVal", R"(,"address":5,"scale":null)") + "]",
       "Point 1: the scale must be a number other than 0|Point 2: the scale must be a number other "
       "than 0|Point 3: the scale must be a number other than 0|Point 4: the scale must be a "
       "number other than 0|Point 5: the scale must be a number other than 0|"},
      {"modbus", "[" + p("float", "LD/M.Mag.f", R"(,"address":100)") + "," +
                     p("double", "LD/X.Pos.stVal", R"(,"address":101)") + "," +
                     p("single", "LD/X.Ind.stVal", R"(,"address":100)") + "]",
       "Point 2 (IED1 LD/X.Pos.stVal): address 101 is already used by point 1|"},
      {"iec104", "[" + p("float", "LD/M.Mag.f", R"(,"address":30001)") + "," +
                     p("command_double", "LD/X.Pos", R"(,"address":30001)") + "]",
       "Point 2 (IED1 LD/X.Pos): address 30001 is already used by point 1|"},
      {"modbus", "[" + p("command_setpoint", "LD/A.Set", R"(,"address":9000,"format":"int16")") + "]",
       "Point 1 (IED1 LD/A.Set): LD/A.Set is a SPC and cannot take a set point (it needs APC or "
       "INC)|"},
      {"iec104", R"([{"kind":"single","ied":"nope","ref":"r","address":1}])",
       "Point 1 (? r): its IED is not in the project|"},
      {"iec104", "[" + p("single", "LD/none", R"(,"address":1)") + "]",
       "Point 1 (IED1 LD/none): IED1 has no attribute LD/none|"},
      {"iec104", "[" + p("float", "LD/X.Ind.stVal", R"(,"address":1)") + "]",
       "Point 1 (IED1 LD/X.Ind.stVal): LD/X.Ind.stVal is a BOOLEAN value and cannot be sent as float|"},
      {"iec104", "[" + p("integer", "LD/E.Beh.stVal", R"(,"address":1)") + "," +
                     p("float", "LD/T.Pos.valWTr.posVal", R"(,"address":2)") + "," +
                     p("step_position", "LD/T.Pos.valWTr.posVal", R"(,"address":3)") + "]",
       ""},
      {"iec104", "[" + p("step_position", "LD/M.Mag.f", R"(,"address":1)") + "]",
       "Point 1 (IED1 LD/M.Mag.f): LD/M.Mag.f is not a whole number and cannot be sent as a step "
       "position (use valWTr.posVal)|"},
      {"iec104", "[" + p("command_single", "LD/none", R"(,"address":1)") + "]",
       "Point 1 (IED1 LD/none): IED1 has no controllable object LD/none|"},
      {"modbus", "[" + p("command_step", "LD/T.TapChg", R"(,"address":1)") + "]",
       "Point 1 (IED1 LD/T.TapChg): Modbus has no regulating step command; use IEC 104 or DNP3, "
       "or a set point|"},
      {"modbus", R"([{"kind":"command_step","ied":"gone","ref":"LD/T.TapChg","address":1}])",
       "Point 1 (? LD/T.TapChg): its IED is not in the project|"},
      {"iec104", "[" + p("command_step", "LD/X.Pos", R"(,"address":1)") + "]",
       "Point 1 (IED1 LD/X.Pos): LD/X.Pos is a DPC and cannot take a regulating step (lower / "
       "raise) (it needs BSC or ISC)|"},
  };
  // The rows have no names, so the point list is printed to show which one failed.
  for (const auto& c : cases) EXPECT_EQ(Problems(c.protocol, c.points), c.want) << c.points;

  std::string many = "[";
  // One element more than the limit. None of them is a valid point, yet the single list error is
  // expected, so the size is checked before any element is reported.
  for (int i = 0; i < 5001; ++i) many += std::string(i ? "," : "") + "1";
  EXPECT_EQ(Check("iec104", many + "]"), "Error: A gateway holds at most 5000 points");
  EXPECT_EQ(Check("iec104", "{}"), "Error: Send the point list as a list");
  // The list is empty here and in the next two checks, so an unknown protocol and bad IED ids fail
  // even when there is no point to look at.
  EXPECT_EQ(Check("iec101", "[]"), "KeyError: 'iec101'");
  EXPECT_EQ(Check("iec104", "[]", R"([{"name": "x"}])"), "KeyError: 'id'");
  EXPECT_EQ(Check("iec104", "[]", R"([{"id": [1]}])"), "TypeError: unhashable type: 'list'");
  // The same kind of IED without signals is accepted in kIEDs; it fails here because a point
  // refers to it.
  EXPECT_EQ(Check("iec104", R"([{"kind":"single","ied":"a","ref":"r","address":1}])",
                  R"([{"id": "a", "name": "A"}])"),
            "KeyError: 'signals'");
  EXPECT_EQ(Check("iec104", R"([{"kind":"single","ied":"a","ref":"r","address":1}])",
                  R"([{"id": "a", "name": "A", "signals": [{"ref": "r", "kind": 5}]}])"),
            "AttributeError: 'int' object has no attribute 'startswith'");
  // A number of 400 digits is beyond the range of a double, whose largest value has 309 digits.
  // The failure comes although the IED has no signal "r", so the scale is converted before a
  // missing signal can drop the point.
  EXPECT_EQ(Check("iec104", R"([{"kind":"single","ied":"a","ref":"r","address":1,"scale":)" +
                                std::string(400, '9') + "}]",
                  R"([{"id": "a", "name": "A", "signals": []}])"),
            "OverflowError: int too large to convert to float");
}

TEST(Points, SetpointFormatsAndCells) {
  EXPECT_EQ(CellsOf("modbus", "command_setpoint", "int16", 5).size(), 1u);
  EXPECT_EQ(CellsOf("modbus", "command_setpoint", "float", 5).size(), 2u);
  EXPECT_EQ(CellsOf("modbus", "command_setpoint", "", 5).size(), 2u);
  EXPECT_EQ(CellsOf("modbus", "single", "", 5)[0].space, "discrete");
  EXPECT_EQ(CellsOf("dnp3", "step_position", "", 5)[0].space, "analog");
  EXPECT_EQ(CellsOf("dnp3", "double", "", 5)[0].space, "double");
  EXPECT_EQ(CellsOf("dnp3", "command_setpoint", "", 5)[0].space, "analog_output");
  EXPECT_EQ(CellsOf("iec104", "command_step", "", 5)[0].space, "ioa");
  // A null value is not skipped but printed as None, which keeps the id at three parts.
  EXPECT_EQ(PointIDOf(Value("i"), Value(5), Value()), "i:5:None");
  EXPECT_EQ(SetpointFormat("dnp3", Decode(R"({"format":""})")), "float");
  EXPECT_EQ(SetpointFormat("modbus", Decode(R"({"format":"int32"})")), "int32");

  // The typed-controls hook finds a control the IED does not list, once per IED for the run.
  int calls = 0;
  // The hook lasts longer than this scope while the lambda refers to the local counter, so it must
  // be replaced before the test returns.
  SetTypedControls([&](const Object&) {
    ++calls;
    // The same reference is listed twice. BSC cannot take a set point and APC can, so the points
    // below pass only because the second entry counts as well.
    return Decode(R"([{"ref": "LD/A.Ctl", "cdc": "BSC"}, {"ref": "LD/A.Ctl", "cdc": "APC"}])").AsList();
  });
  std::string points = "[";
  // Addresses go up by two (9000, 9002, 9004) because a float set point fills two registers; a
  // step of one would add overlap problems. The first point takes the default format and word
  // order, the second has an unknown format and the third sets its own word order.
  for (int i = 0; i < 3; ++i) {
    points += std::string(i ? "," : "") + R"({"kind":"command_setpoint","ied":"i1","ref":"LD/A.Ctl","address":)" +
              std::to_string(9000 + 2 * i) + (i == 1 ? R"(,"format":"bad")" : "") +
              (i == 2 ? R"(,"word_order":"low_first")" : "") + "}";
  }
  EXPECT_EQ(Check("modbus", points + "]"),
            R"({"kind":"command_setpoint","ied":"i1","ref":"LD/A.Ctl","address":9000,"scale":1.0,"description":"","format":"float","word_order":"high_first","id":"i1:LD/A.Ctl:command_setpoint"})"
            "\n"
            R"({"kind":"command_setpoint","ied":"i1","ref":"LD/A.Ctl","address":9004,"scale":1.0,"description":"","format":"float","word_order":"low_first","id":"i1:LD/A.Ctl:command_setpoint"})"
            "\n"
            "! Point 2 (IED1 LD/A.Ctl): the set point format must be one of float, int16, uint16, int32\n");
  EXPECT_EQ(calls, 1);
  // A throwing hook has to look like one that gives no controls: the point gets the ordinary
  // problem and the list as a whole does not fail.
  SetTypedControls([](const Object&) -> ListPtr { throw std::runtime_error("no SCL"); });
  EXPECT_EQ(Problems("iec104", R"([{"kind":"command_setpoint","ied":"i1","ref":"LD/A.Ctl","address":1}])"),
            "Point 1 (IED1 LD/A.Ctl): IED1 has no controllable object LD/A.Ctl|");
  // Without this the throwing hook would stay set for whatever test runs next in the process.
  SetTypedControls(nullptr);
}

// Rows cover the defaults of a new point, its address and its id. A command gets no value member.
// On Modbus the float at 1000 also holds 1001, so the next float goes to 1002; a double at 1001
// leads to 1002 too, because a float at 1000 would need both registers. New ids follow the highest
// number in use, so own:3 and own:12 give own:13, and own:40 is ignored since its point is not
// marked as manual.
TEST(OwnPoints, NewAndKeep) {
  struct Case {
    std::string protocol, kind, points, want;
  } cases[] = {
      {"iec104", "float", "[]",
       R"({"id":"own:1","kind":"float","source":"manual","ied":"","ref":"","address":30001,"scale":1.0,"description":"","value":0.0})"},
      {"iec104", "double", "[]",
       R"({"id":"own:1","kind":"double","source":"manual","ied":"","ref":"","address":20001,"scale":1.0,"description":"","value":1})"},
      {"iec104", "command_setpoint", "[]",
       R"({"id":"own:1","kind":"command_setpoint","source":"manual","ied":"","ref":"","address":55001,"scale":1.0,"description":""})"},
      {"modbus", "float", R"([{"kind":"float","address":1000}])", "1002"},
      {"modbus", "float", R"([{"kind":"double","address":1001}])", "1002"},
      {"iec104", "single",
       R"([{"source":"manual","id":"own:3"},{"source":"manual","id":"own:12"},{"id":"own:40"}])",
       "own:13"},
      {"iec101", "single", "[]", "Error: Choose IEC 104, Modbus TCP or DNP3"},
      {"iec104", "Single", "[]", "Error: Choose a point type"},
  };
  for (const auto& c : cases) {
    std::string got = Outcome([&] { return pyjson::Compact(Value(NewOwnPoint(c.protocol, c.kind, Decode(c.points)))); });
    // The length and start of the expected text choose the comparison: "own:13" is looked up as an
    // id, a text of four characters such as "1002" as an address, and anything else must equal the
    // whole output. A new row has to fit one of these forms.
    if (c.want.size() <= 6 && c.want.rfind("own:", 0) == 0) {
      EXPECT_NE(got.find("\"id\":\"" + c.want + "\""), std::string::npos) << got;
    } else if (c.want.size() == 4) {
      EXPECT_NE(got.find("\"address\":" + c.want), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // A nearly full class: only the last address of the DNP3 analog space is free.
  std::string full = "[";
  // Floats can block an integer because DNP3 puts both in the analog space, one address each. The
  // loop fills 0 to 65534.
  for (int a = 0; a < 65535; ++a) full += std::string(a ? "," : "") + R"({"kind":"float","address":)" + std::to_string(a) + "}";
  EXPECT_EQ(NewOwnPoint("dnp3", "integer", Decode(full + "]"))->Find("address")->AsInt(), 65535);
  // With 65535 taken as well, the search must end in an error and not go past the range.
  EXPECT_EQ(Outcome([&] {
              return pyjson::Compact(Value(NewOwnPoint(
                  "dnp3", "integer", Decode(full + R"(,{"kind":"float","address":65535}])"))));
            }),
            "Error: No free address is left for this type of point");

  // Points are placed one after another and each placed point counts as used. Pump leaves 10001
  // for 10002, which pushes the next own point from 10002 to 10003; the addresses of later own
  // points are not held back for them. The current point at 10005 is not manual and is left out,
  // hence three points.
  auto [list, notes] = KeepOwn(
      "iec104", *Decode(R"([{"kind":"single","address":10001}])").AsList(),
      Decode(R"([{"source":"manual","kind":"single","address":10001,"description":"Pump"},
                 {"kind":"single","address":10005},
                 {"source":"manual","kind":"single","address":10002}])"));
  // An ASSERT, so that a shorter list ends the test before it is indexed below.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[1].AsObject()->Find("address")->AsInt(), 10002);
  EXPECT_EQ((*list)[2].AsObject()->Find("address")->AsInt(), 10003);
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "Own point \"Pump\" moved from address 10001 to 10002 because a proposed "
                       "point uses 10001.",
                       "An own point moved from address 10002 to 10003 because a proposed point "
                       "uses 10002."}));
}

// Covers the conversion of typed-in values, then ids and targets within a list. Unlike an address,
// an integer value may be written 1.0. A boolean becomes 1 or 2 for a double point and 1 for a
// true single, but a float refuses it.
TEST(OwnPoints, ValuesIdsAndTargets) {
  struct Case {
    const char* kind;
    std::string value, want;
  } values[] = {
      {"integer", "1.0", "1"},
      {"integer", "2147483648", "!the value must be a whole number from -2147483648 to 2147483647"},
      {"double", "true", "2"},
      {"double", "false", "1"},
      {"single", "true", "1"},
      {"float", "\"1\"", "!the value must be a number"},
      {"integer", "\"1\"", "!the value must be a whole number from -2147483648 to 2147483647"},
      {"float", "true", "!the value must be a number"},
      {"float", "3", "3.0"},
      {"step_position", "64", "!the tap position must be a whole number from -64 to 63"},
      {"step_position", "-64", "-64"},
      {"command_step", "\"lower\"", "\"lower\""},
      {"command_setpoint", "Infinity", "!the set point must be a number"},
      {"bogus", "1", "!choose a type"},
  };
  for (const auto& c : values) {
    // An empty second part means that the value is good; otherwise the text is the problem, marked
    // with "!" for the comparison.
    auto [v, problem] = OwnValue(c.kind, Decode(c.value));
    EXPECT_EQ(problem.empty() ? pyjson::Compact(v) : "!" + problem, c.want) << c.kind << " " << c.value;
  }
  // The ids need repair: own:5 comes twice, "own:" has no number and others are missing. The
  // checks ask that own:5 to own:8 appear, not which point gets which.
  const std::string points = R"([
    {"source":"manual","kind":"single","address":10001,"id":"own:5"},
    {"source":"manual","kind":"single","address":10002,"id":"own:5"},
    {"source":"manual","kind":"float","address":30001,"id":"own:07","description":"Level"},
    {"source":"manual","kind":"command_single","address":50001,"id":"own:","target":"own:5"},
    {"source":"manual","kind":"command_single","address":50002,"target":"own:7"},
    {"source":"manual","kind":"integer","address":40001,"value":"x"},
    {"source":"manual","kind":"command_step","address":50003}])";
  const std::string got = Check("iec104", points);
  for (const char* want : {R"("id":"own:5")", R"("id":"own:6")", R"("id":"own:7")", R"("id":"own:8")",
                           R"("target":"own:5")"}) {
    // The searched text includes the member name and quotes, so a target of own:5 cannot pass for
    // an id and own:5 cannot match a longer number.
    EXPECT_NE(got.find(want), std::string::npos) << want << "\n" << got;
  }
  EXPECT_NE(got.find("! Point 6 (own point): the value must be a whole number from -2147483648 to 2147483647"),
            std::string::npos)
      << got;
  // An own:7 is among the ids of the result, yet the target is refused: that an id exists is not
  // enough, it must belong to an own single or double. Target problems follow the others, so point
  // 5 is reported after point 6, and searching avoids relying on that order.
  EXPECT_NE(got.find("! Point 5 (own point): the status point it changes (own:7) is not an own "
                     "single or double point of this list"),
            std::string::npos)
      << got;
  // An own point names no IED, so the protocol rule is reached without an IED lookup and the label
  // reads "own point".
  EXPECT_EQ(Problems("modbus", R"([{"source":"manual","kind":"command_step","address":1}])"),
            "Point 1 (own point): Modbus has no regulating step command; use IEC 104 or DNP3, or a set point|");
}

}  // namespace
}  // namespace gateway

namespace gateway {
namespace {

// Signals given as a text or an object are walked as their characters or keys, which then
// fail as elements.
TEST(Points, SignalsThatAreNoList) {
  // The point has to name IED "t", or its signals would not be read at all.
  const char* point = R"([{"kind":"single","ied":"t","ref":"r","address":1}])";
  EXPECT_EQ(Check("iec104", point, R"([{"id":"t","name":"T","signals":"ab"}])"),
            "TypeError: string indices must be integers, not 'str'");
  // Walking the object gives the key "x" and not the value 1, so the element is again a text and
  // the message is the same.
  EXPECT_EQ(Check("iec104", point, R"([{"id":"t","name":"T","signals":{"x":1}}])"),
            "TypeError: string indices must be integers, not 'str'");
}

}  // namespace
}  // namespace gateway
