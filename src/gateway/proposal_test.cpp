/*
 * Checks the signal classification rules one at a time, then whole proposals built from small JSON
 * stations. Table rows pair an input with the text it must give, and thrown failures are turned
 * into text by Outcome, so good results and errors are compared in the same way. The proposal
 * tests flatten points and notes into lines, which makes order and addresses part of what is
 * checked. The tests share no mutable state and can run in any order.
 */
#include "gateway/proposal.h"

#include <gtest/gtest.h>

#include <string>

#include "gateway/test_util.h"

namespace gateway {
namespace {

using pyjson::Decode;
using testing::Outcome;

// The class is the last four bytes of the node name once trailing digits are gone, and all four
// must be A to Z. For "IED1LD0/Q0XCBR1.Pos.stVal" the node name is "Q0XCBR1", the digits go to
// leave "Q0XCBR", and the last four bytes are "XCBR". A prefix may therefore hold anything, even a
// non-ASCII letter, while one inside the last four bytes gives the empty text. With two line
// feeds, the one left over hides the digit from stripping, so the check fails on "BR1" plus a line
// feed.
TEST(Proposal, NodeClass) {
  const struct {
    const char* ref;
    const char* cls;
  } cases[] = {
      {"IED1LD0/Q0XCBR1.Pos.stVal", "XCBR"},
      {"LD0/PROT_PTOC12.Str.general", "PTOC"},
      {"LD0/LPHD1.PhyHealth.stVal", "LPHD"},
      {"LD0/ab1.x", ""},
      {"LD0/LLN0.Beh.stVal", "LLN0"},
      {"XCBR3.Pos", "XCBR"},                      // no device part
      {"A/B/CSWI1.Pos", "CSWI"},                  // only the first "/" splits
      {"LD/XCBR\u0661\u0662.Pos.stVal", "XCBR"},  // Arabic-Indic instance digits
      {"LD/XCBR\uff17.Pos", "XCBR"},              // fullwidth digit
      {"LD/XCBR\u00b2.Pos", ""},                  // a superscript is no decimal digit
      {"LD/XCBR1\n", "XCBR"},                     // one trailing line feed goes
      {"LD/XCBR1\n\n", ""},
      {"LD/\u00c4MMXU1.A", "MMXU"},
      {"LD/MMX\u00c41.A", ""},
      {"LD/XCB1.Pos", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NodeClass(c.ref), c.cls) << c.ref;
}

// The "=" goes in front of a returned kind only, so a signal without a kind gives "=" and can't be
// confused with a failure text.
std::string Smart(const char* signal) {
  return Outcome([&] { return "=" + SmartKind(Decode(signal)); });
}

// The rules run in a fixed order and the first that matches decides, so a kind that is no text
// fails only where a prefix test is reached. With kind 5, "LD/XCBR1.Beh.stVal" is turned down by
// its class before that test, while "LD/LLN0.Beh.stVal" passes the class check and throws. The
// keys ref, kind and fc are all looked up first, so a missing one fails whatever the others hold.
TEST(Proposal, SmartKind) {
  const struct {
    const char* signal;
    const char* want;
  } cases[] = {
      {R"({"ref":"LD/Q0XCBR1.Pos.stVal","kind":"BOOLEAN","fc":"ST"})", "=single"},
      {R"({"ref":"LD/Q0XCBR1.Pos.stVal","kind":"Dbpos","fc":"ST"})", "=double"},
      {R"({"ref":"LD/MMXU1.Pos.stVal","kind":"Dbpos","fc":"ST"})", "=double"},  // any class
      {R"({"ref":"LD/MMXU1.Ind.stVal","kind":"BOOLEAN","fc":"ST"})", "="},
      {R"({"ref":"LD/PTOC1.Op.general","kind":"BOOLEAN","fc":"ST"})", "=single"},
      {R"({"ref":"LD/RREC1.Op.general","kind":"BOOLEAN","fc":"ST"})", "=single"},
      {R"({"ref":"LD/CSWI1.Op.general","kind":"BOOLEAN","fc":"ST"})", "="},
      {R"({"ref":"LD/PTOC1.Op.general","kind":"BOOLEAN","fc":"MX"})", "="},
      {R"({"ref":"LD/LLN0.Beh.stVal","kind":"Enum","fc":"ST"})", "=integer"},
      {R"({"ref":"LD/LPHD1.PhyHealth.stVal","kind":"INT8","fc":"ST"})", "=integer"},
      {R"({"ref":"LD/LPHD1.PhyHealth.stVal","kind":"BOOLEAN","fc":"ST"})", "="},
      {R"({"ref":"LD/XCBR1.Beh.stVal","kind":"Enum","fc":"ST"})", "="},
      {R"({"ref":"LD/XCBR1.Beh.stVal","kind":5,"fc":"ST"})", "="},  // never tested
      {R"({"ref":"LD/LLN0.Beh.stVal","kind":5,"fc":"ST"})",
       "AttributeError: 'int' object has no attribute 'startswith'"},
      {R"({"ref":"LD/MMXU1.TotW.mag.f","kind":"FLOAT32","fc":"MX"})", "=float"},
      {R"({"ref":"LD/MHAI1.Hz.mag.f","kind":"FLOAT32","fc":"MX"})", "="},
      {R"({"ref":"LD/MHAI1.ThdA.mag.f","kind":"FLOAT32","fc":"MX"})", "=float"},
      {R"({"ref":"LD/PTOC1.A.mag.f","kind":"FLOAT32","fc":"MX"})", "="},
      {R"({"ref":"LD/MMXU1.TotW.mag.f","kind":"FLOAT32","fc":"ST"})", "="},
      {R"({"ref":"LD/MMXU1.TotW.mag.f","kind":"INT32","fc":"MX"})", "="},
      {R"({"ref":"LD/MMXU1.TotW.mag.i","kind":"INT32","fc":"MX"})", "=integer"},
      {R"({"ref":"LD/GGIO1.AnIn.mag.i","kind":"INT32","fc":"MX"})", "=integer"},
      {R"({"ref":"LD/XCBR1.AnIn.mag.i","kind":"INT32","fc":"MX"})", "="},
      {R"({"ref":"LD/MMXU1.TotW.mag.f","kind":null,"fc":"MX"})",
       "AttributeError: 'NoneType' object has no attribute 'startswith'"},
      {R"({"ref":"LD/MMXU1.TotW.mag.f","kind":"FLOAT32"})", "KeyError: 'fc'"},
      {R"({"ref":7,"kind":"FLOAT32","fc":"MX"})",
       "AttributeError: 'int' object has no attribute 'split'"},
      {R"({"kind":"FLOAT32","fc":"MX"})", "KeyError: 'ref'"},
  };
  for (const auto& c : cases) EXPECT_EQ(Smart(c.signal), c.want) << c.signal;
}

TEST(Proposal, Engineered) {
  // The second dataset has no signal_refs and counts as an empty list, so it adds nothing and
  // raises no failure.
  const Value with = Decode(R"({"datasets":[{"signal_refs":["LD/GGIO1.Ind1.stVal"]},{}]})");
  const DatasetRefs refs = DatasetRefsOf(with);
  ASSERT_TRUE(refs.has_value());
  // A dataset without elements must give nullopt, not an empty set: an empty set would switch the
  // filter on and drop each GGIO signal that has no description.
  const DatasetRefs empty = DatasetRefsOf(Decode(R"({"datasets":[{"signal_refs":[]}]})"));
  EXPECT_FALSE(empty.has_value());  // no element met: no dataset refs at all
  const struct {
    const char* signal;
    bool in_ied_with_refs;
    // Expected result with nullopt refs. It is true in every row, because without dataset refs
    // there is nothing to filter a GGIO signal against.
    bool without_refs;
  } cases[] = {
      {R"({"ref":"LD/GGIO1.Ind1.stVal"})", true, true},
      {R"({"ref":"LD/GGIO1.Ind2.stVal"})", false, true},
      {R"({"ref":"LD/GGIO1.Ind2.stVal","description":"Spare"})", true, true},
      {R"({"ref":"LD/GGIO1.Ind2.stVal","description":""})", false, true},
      {R"({"ref":"LD/XCBR1.Pos.stVal"})", true, true},
      {R"({"ref":5})", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Engineered(Decode(c.signal), refs), c.in_ied_with_refs) << c.signal;
    EXPECT_EQ(Engineered(Decode(c.signal), std::nullopt), c.without_refs) << c.signal;
  }
  // The hashability check comes before the text check, so a list fails here, whereas a number
  // would pass it and simply not be inserted.
  EXPECT_EQ(Outcome([] {
              DatasetRefsOf(Decode(R"({"datasets":[{"signal_refs":[["x"]]}]})"));
              return std::string();
            }),
            "TypeError: unhashable type: 'list'");
  EXPECT_EQ(Outcome([] {
              DatasetRefsOf(Decode(R"({"datasets":["x"]})"));
              return std::string();
            }),
            "AttributeError: 'str' object has no attribute 'get'");
}

// One line per point: kind address ied ref; then the notes.
std::string Proposed(const std::string& ieds, const std::string& protocol) {
  // A failure replaces the whole listing, since the text built so far is lost when Propose throws.
  return Outcome([&] {
    const Value list = Decode(ieds);
    Proposal p = Propose(*list.AsList(), protocol);
    std::string out;
    for (const Value& v : *p.points) {
      const Object& o = *v.AsObject();
      // The IED id is written as JSON, hence the quotes around it in the expected lines, while
      // kind and ref are read as plain text.
      out += o.Find("kind")->AsString() + " " + pyjson::Compact(*o.Find("address")) + " " +
             pyjson::Compact(*o.Find("ied")) + " " + o.Find("ref")->AsString() + "\n";
    }
    for (const auto& n : p.notes) out += "note: " + n + "\n";
    return out;
  });
}

// IED "a" lists its GGIO signal first, so arrival order alone can't give the expected result. It
// has no datasets, so that signal counts without a description. The Quality signal matches no rule
// and is dropped. The role "off" leaves out a whole IED, but "simulated" does not.
const char* kStation = R"([
  {"id": "a", "signals": [
     {"ref": "LD/GGIO1.Ind1.stVal", "kind": "BOOLEAN", "fc": "ST"},
     {"ref": "LD/Q0XCBR1.Pos.stVal", "kind": "Dbpos", "fc": "ST"},
     {"ref": "LD/MMXU1.TotW.mag.f", "kind": "FLOAT32", "fc": "MX"},
     {"ref": "LD/MMXU1.Hz.mag.f", "kind": "FLOAT32", "fc": "MX"},
     {"ref": "LD/LLN0.Beh.stVal", "kind": "Enum", "fc": "ST"},
     {"ref": "LD/Q0XCBR1.Pos.q", "kind": "Quality", "fc": "ST"}],
   "controls": [{"ref": "LD/GGIO1.SPCSO1", "cdc": "SPC"}, {"ref": "LD/CSWI1.Pos", "cdc": "DPC"}]},
  {"id": "off", "role": "off", "signals": [{"ref": "LD/XCBR1.Pos.stVal", "kind": "Dbpos", "fc": "ST"}],
   "controls": [{"ref": "LD/CSWI1.Pos", "cdc": "DPC"}]},
  {"id": "b", "role": "simulated",
   "signals": [{"ref": "LD/XCBR1.Pos.stVal", "kind": "BOOLEAN", "fc": "ST"}]}
])";

// Two stable sorts set the order: the first puts non-GGIO candidates ahead, and the second groups
// by kind without disturbing that. So the XCBR status of "b" gets an address before the GGIO
// status of "a", though "a" is read first. Equal candidates stay in the order found, as TotW
// before Hz shows.
TEST(Proposal, ProposeOrdersByKindAndAllocatesPerClass) {
  // Both command kinds draw on one address class, so the double command continues at 50002 after
  // the single one at 50001.
  EXPECT_EQ(Proposed(kStation, "iec104"),
            "single 10001 \"b\" LD/XCBR1.Pos.stVal\n"
            "single 10002 \"a\" LD/GGIO1.Ind1.stVal\n"
            "double 20001 \"a\" LD/Q0XCBR1.Pos.stVal\n"
            "float 30001 \"a\" LD/MMXU1.TotW.mag.f\n"
            "float 30002 \"a\" LD/MMXU1.Hz.mag.f\n"
            "integer 40001 \"a\" LD/LLN0.Beh.stVal\n"
            "command_single 50001 \"a\" LD/GGIO1.SPCSO1\n"
            "command_double 50002 \"a\" LD/CSWI1.Pos\n");
  // Modbus: bits and registers apart, floats and integers two registers wide.
  EXPECT_EQ(Proposed(kStation, "modbus"),
            "single 0 \"b\" LD/XCBR1.Pos.stVal\n"
            "single 1 \"a\" LD/GGIO1.Ind1.stVal\n"
            "double 0 \"a\" LD/Q0XCBR1.Pos.stVal\n"
            "float 1000 \"a\" LD/MMXU1.TotW.mag.f\n"
            "float 1002 \"a\" LD/MMXU1.Hz.mag.f\n"
            "integer 5000 \"a\" LD/LLN0.Beh.stVal\n"
            "command_single 0 \"a\" LD/GGIO1.SPCSO1\n"
            "command_double 1 \"a\" LD/CSWI1.Pos\n");
  // Here floats and integers share a class: the floats take 0 and 1, and the integer follows at 2.
  // Singles and doubles are counted apart, so both start at 0.
  EXPECT_EQ(Proposed(kStation, "dnp3"),
            "single 0 \"b\" LD/XCBR1.Pos.stVal\n"
            "single 1 \"a\" LD/GGIO1.Ind1.stVal\n"
            "double 0 \"a\" LD/Q0XCBR1.Pos.stVal\n"
            "float 0 \"a\" LD/MMXU1.TotW.mag.f\n"
            "float 1 \"a\" LD/MMXU1.Hz.mag.f\n"
            "integer 2 \"a\" LD/LLN0.Beh.stVal\n"
            "command_single 0 \"a\" LD/GGIO1.SPCSO1\n"
            "command_double 1 \"a\" LD/CSWI1.Pos\n");
}

TEST(Proposal, PointObjects) {
  const Value ieds = Decode(R"([{"id":"i1","signals":[
      {"ref":"LD/XCBR1.Pos.stVal","kind":"Dbpos","fc":"ST"}]}])");
  Proposal p = Propose(*ieds.AsList(), "iec104");
  ASSERT_EQ(p.points->size(), 1u);
  // The comparison is on serialized text, so it fixes the key order and the form of the scale,
  // 1.0, as well as the values. The point id joins IED id, reference and kind with colons.
  EXPECT_EQ(pyjson::Compact((*p.points)[0]),
            R"({"id":"i1:LD/XCBR1.Pos.stVal:double","kind":"double","ied":"i1",)"
            R"("ref":"LD/XCBR1.Pos.stVal","address":20001,"scale":1.0,"description":""})");
  EXPECT_TRUE(p.notes.empty());
}

TEST(Proposal, GenericSignalsNeedADatasetOrADescription) {
  // Ind2 is neither in the dataset nor described, so it is dropped before addresses are given out,
  // and Ind3 follows Ind1 at 10002 without a gap.
  const char* ieds = R"([{"id":"i","datasets":[{"signal_refs":["LD/GGIO1.Ind1.stVal"]}],"signals":[
      {"ref":"LD/GGIO1.Ind1.stVal","kind":"BOOLEAN","fc":"ST"},
      {"ref":"LD/GGIO1.Ind2.stVal","kind":"BOOLEAN","fc":"ST"},
      {"ref":"LD/GGIO1.Ind3.stVal","kind":"BOOLEAN","fc":"ST","description":"Spare input"}]}])";
  EXPECT_EQ(Proposed(ieds, "iec104"),
            "single 10001 \"i\" LD/GGIO1.Ind1.stVal\nsingle 10002 \"i\" LD/GGIO1.Ind3.stVal\n");
}

TEST(Proposal, CapAndNotes) {
  // 3500 switch statuses, 2000 measurements and 500 generic double points: the generic ones go
  // first, then the floats, whatever their rank.
  pyjson::ListPtr signals = pyjson::NewList();
  auto add = [&](const std::string& ref, const char* kind, const char* fc) {
    pyjson::ObjectPtr s = pyjson::NewObject();
    s->Set("ref", ref).Set("kind", kind).Set("fc", fc);
    signals->emplace_back(s);
  };
  // The IED has no datasets, so these count as engineered and are among the 6000 offered. They are
  // added first to show that the cut doesn't go by arrival.
  for (int i = 0; i < 500; ++i) add("LD/GGIO" + std::to_string(i) + ".Pos.stVal", "Dbpos", "ST");
  for (int i = 0; i < 2000; ++i) add("LD/MMXU" + std::to_string(i) + ".A.mag.f", "FLOAT32", "MX");
  for (int i = 0; i < 3500; ++i) add("LD/XCBR" + std::to_string(i) + ".Pos.stVal", "BOOLEAN", "ST");
  // Only id and signals are needed here; role, datasets and controls may be absent.
  pyjson::ObjectPtr ied = pyjson::NewObject();
  ied->Set("id", "i").Set("signals", signals);
  Proposal p = Propose(List{Value(ied)}, "iec104");
  ASSERT_EQ(p.points->size(), 5000u);
  EXPECT_EQ(p.notes, std::vector<std::string>{
                         "The IEDs offer 6000 points; the first 5000 were proposed. Remove what "
                         "SCADA does not need, or import your own point list as CSV."});
  // The 3500 singles rank ahead of the floats, which leaves 5000 - 3500 = 1500 places for 2000
  // floats. The two counts fill the list, so no generic double is in it.
  size_t singles = 0, floats = 0;
  for (const Value& v : *p.points) {
    const std::string& kind = v.AsObject()->Find("kind")->AsString();
    singles += kind == "single";
    floats += kind == "float";
  }
  EXPECT_EQ(singles, 3500u);
  EXPECT_EQ(floats, 1500u);
  // Floats come last by kind and start at 30001, so the 1500th has address 30001 + 1499 = 31500.
  EXPECT_EQ(pyjson::Compact(*p.points->back().AsObject()->Find("address")), "31500");

  // IED "x" has no signals key, yet doesn't fail, because the role is tested before the signals
  // are looked up.
  EXPECT_EQ(Proposed(R"([{"id":"x","role":"off"},{"id":"y","signals":[]}])", "dnp3"),
            "note: No position, status, measurement or command was found. Import IEDs first, or "
            "add points from a CSV point list.\n");
}

// When a failure shows depends on the order of work. The protocol is checked before any IED is
// read. The id is looked up only for a first candidate, so the row without an id needs a signal
// that gets a kind. A control whose ref is null is only noted while IEDs are read, and throws when
// the candidates are sorted.
TEST(Proposal, Failures) {
  const struct {
    const char* ieds;
    const char* protocol;
    const char* want;
  } cases[] = {
      {"[]", "iec61850", "Error: Choose IEC 104, Modbus TCP or DNP3"},
      {R"([{"id":"i"}])", "iec104", "KeyError: 'signals'"},
      {R"([{"id":"i","signals":5}])", "iec104", "TypeError: 'int' object is not iterable"},
      {R"([{"id":"i","signals":[3]}])", "iec104", "TypeError: 'int' object is not subscriptable"},
      {R"([{"signals":[{"ref":"LD/XCBR1.Pos.stVal","kind":"Dbpos","fc":"ST"}]}])", "iec104",
       "KeyError: 'id'"},
      {R"([{"id":"i","signals":[],"controls":[{"cdc":"SPC"}]}])", "iec104", "KeyError: 'ref'"},
      {R"([{"id":"i","signals":[],"controls":["x"]}])", "iec104",
       "AttributeError: 'str' object has no attribute 'get'"},
      {R"([{"id":"i","signals":[],"controls":[{"ref":null}]}])", "iec104",
       "AttributeError: 'NoneType' object has no attribute 'split'"},
      {R"(["x"])", "iec104", "AttributeError: 'str' object has no attribute 'get'"},
  };
  for (const auto& c : cases) EXPECT_EQ(Proposed(c.ieds, c.protocol), c.want) << c.ieds;
}

}  // namespace
}  // namespace gateway
