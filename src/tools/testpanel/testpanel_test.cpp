/*
 * Checks how saved test-panel controls are accepted or refused, and how report membership is
 * resolved. Table rows are JSON texts: a small builder makes a control, a wrapper runs it through
 * validation against one shared IED fixture, and the outcome comes back as a single string to
 * compare. Success and refusal therefore share one table. A second test calls the membership
 * functions directly with present and null IEDs.
 */
#include "tools/testpanel/testpanel.h"

#include <gtest/gtest.h>

#include <string>

#include "apperr/error.h"

namespace tools::testpanel {
namespace {

using pyjson::Decode;
using pyjson::Value;

// The entry without an id comes first, so a lookup has to get past it to reach ied1, and the
// second test fetches ied1 by index 1. Signals differ in the one property that decides their
// outcome. Struct has writable 1 and still reaches the value check, INT8 holds 300, outside -128
// to 127, and INT0 has a signed width below the minimum of 1. The report urcb02 names a dataset
// that is not in the list.
const char* kIEDs = R"([
  {"name": "no id"},
  {"id": "ied1", "signals": [
     {"ref": "LD/GGIO1.Ind1.stVal", "fc": "ST", "kind": "BOOLEAN", "writable": true, "value": false},
     {"ref": "LD/GGIO1.Ind2.stVal", "fc": "ST", "kind": "BOOLEAN", "writable": false, "value": false},
     {"ref": "LD/GGIO1.Set.setVal", "fc": "CF", "kind": "INT32", "writable": true, "value": 1},
     {"ref": "LD/GGIO1.Str.d", "fc": "DC", "kind": "Struct", "writable": 1, "value": 1},
     {"ref": "LD/GGIO1.Bad.stVal", "fc": "ST", "kind": "INT8", "writable": true, "value": 300},
     {"ref": "LD/GGIO1.Odd.stVal", "fc": "ST", "kind": "INT0", "writable": true, "value": 0}],
   "reports": [{"ref": "LD/LLN0.RP.urcb01", "dataset_ref": "LD/LLN0$DS1"},
               {"ref": "LD/LLN0.RP.urcb02", "dataset_ref": "LD/LLN0$NONE"}],
   "datasets": [{"ref": "LD/LLN0$DS1", "signal_refs": ["LD/GGIO1.Ind1.stVal"]}]}
])";

// Turns the outcome into text: compact JSON on success, an ERR prefix for a coded refusal, a VALUE
// prefix for other apperr errors. Any other exception type escapes and fails the test.
std::string Check(const std::string& controls) {
  try {
    return pyjson::Compact(Value(Validate(Decode(controls), *Decode(kIEDs).AsList())));
  } catch (const apperr::Error& e) {
    if (e.kind() == apperr::Kind::kCoded) {
      EXPECT_EQ(e.code(), "validation");
      return "ERR " + e.message();
    }
    return "VALUE " + e.message();
  }
}

// One control on the writable Boolean with the given members replacing the defaults'.
std::string One(const std::string& members) {
  // Overrides are appended after the defaults, so the key appears twice in the text; the rows rely
  // on Decode keeping the last one.
  return "[{\"id\":\"c1\",\"label\":\"Trip\",\"ied_id\":\"ied1\",\"ref\":\"LD/GGIO1.Ind1.stVal\"" +
         (members.empty() ? "" : "," + members) + "}]";
}

TEST(Validate, Table) {
  // Rows splice this text by offset: the id value sits at 8 to 9 and Trip at 21 to 24, so changing
  // the members before them breaks those rows.
  const std::string ok =
      "[{\"id\":\"c1\",\"label\":\"Trip\",\"ied_id\":\"ied1\",\"ref\":\"LD/GGIO1.Ind1.stVal\","
      "\"report_ref\":null,\"duration_ms\":1000,\"active_value\":true}]";
  std::string many = "[";
  for (int i = 0; i < 501; ++i) {
    // Strips the outer brackets, leaving the bare object to join with commas.
    many += (i ? "," : "") + One("").substr(1, One("").size() - 2);
    // Must search from the end: the control for i = 1 keeps the id c1, so a forward search at i =
    // 2 would rewrite that one instead.
    many.replace(many.rfind("\"c1\""), 4, "\"c" + std::to_string(i) + "\"");
  }
  struct Case {
    std::string in, want;
  } cases[] = {
      {"[]", "[]"},
      {"{}", "ERR Signal Test supports at most 500 saved controls"},
      {many + "]", "ERR Signal Test supports at most 500 saved controls"},
      {"[\"x\"]", "ERR Invalid saved signal control"},
      {One("\"extra\":1"), ok},
      {One("\"id\":\"" + std::string(64, 'i') + "\""), ok.substr(0, 8) + std::string(64, 'i') +
                                                          ok.substr(10)},
      {One("\"id\":\"" + std::string(65, 'i') + "\""), "ERR Saved control IDs must be valid and unique"},
      {One("\"id\":\"a b\""), "ERR Saved control IDs must be valid and unique"},
      {One("\"id\":\"a\\n\""), "ERR Saved control IDs must be valid and unique"},
      {"[" + One("").substr(1, One("").size() - 2) + "," + One("").substr(1),
       "ERR Saved control IDs must be valid and unique"},
      {One("\"label\":\"  \\t \""), "ERR Saved control label must contain 1 to 100 characters"},
      {One("\"label\":\"  " + std::string(100, 'L') + " \""),
       ok.substr(0, 21) + std::string(100, 'L') + ok.substr(25)},
      {One("\"label\":\"" + std::string(101, 'L') + "\""),
       "ERR Saved control label must contain 1 to 100 characters"},
      {One("\"ied_id\":5"), "ERR Saved control needs an IED and exact signal reference"},
      {One("\"ied_id\":\"nope\""), "ERR Choose a supported runtime-editable signal"},
      {One("\"ied_id\":\"\""), "ERR Choose a supported runtime-editable signal"},
      {One("\"ref\":\"ld/GGIO1.Ind1.stVal\""), "ERR Choose a supported runtime-editable signal"},
      {One("\"ref\":\"LD/GGIO1.Ind2.stVal\""), "ERR Choose a supported runtime-editable signal"},
      {One("\"ref\":\"LD/GGIO1.Set.setVal\""), "ERR Choose a supported runtime-editable signal"},
      {One("\"ref\":\"LD/GGIO1.Str.d\""), "VALUE Manual editing of Struct is not implemented"},
      {One("\"ref\":\"LD/GGIO1.Bad.stVal\""), "VALUE Value must be between -128 and 127"},
      {One("\"ref\":\"LD/GGIO1.Odd.stVal\""), "VALUE negative shift count"},
      {One("\"report_ref\":\"\""), ok},
      {One("\"report_ref\":5"), "ERR Report reference must be text or null"},
      {One("\"report_ref\":\"LD/LLN0.RP.none\""), "ERR Unknown report reference"},
      {One("\"report_ref\":\"LD/LLN0.RP.urcb02\""),
       "ERR Selected signal is not a member of the chosen report"},
      {One("\"report_ref\":\"LD/LLN0.RP.urcb01\",\"duration_ms\":100,\"active_value\":false"),
       "[{\"id\":\"c1\",\"label\":\"Trip\",\"ied_id\":\"ied1\",\"ref\":\"LD/GGIO1.Ind1.stVal\","
       "\"report_ref\":\"LD/LLN0.RP.urcb01\",\"duration_ms\":100,\"active_value\":false}]"},
      {One("\"duration_ms\":60000"), ok.substr(0, ok.find("1000")) + "60000" +
                                         ok.substr(ok.find("1000") + 4)},
      {One("\"duration_ms\":99"), "ERR Pulse duration must be 100 to 60000 milliseconds"},
      {One("\"duration_ms\":60001"), "ERR Pulse duration must be 100 to 60000 milliseconds"},
      {One("\"duration_ms\":1.5"), "ERR Pulse duration must be 100 to 60000 milliseconds"},
      {One("\"duration_ms\":true"), "ERR Pulse duration must be 100 to 60000 milliseconds"},
      {One("\"active_value\":1"), "ERR Pulse active value must be Boolean"},
  };
  // The input is cut to 120 characters because the 501-control row would flood a failure message.
  for (const auto& c : cases) EXPECT_EQ(Check(c.in), c.want) << c.in.substr(0, 120);

  // Exactly at the limit, with distinct ids so that the duplicate check does not refuse the list
  // first.
  std::string five_hundred = "[";
  for (int i = 0; i < 500; ++i) {
    five_hundred += (i ? "," : "") + One("").substr(1, One("").size() - 2);
    five_hundred.replace(five_hundred.rfind("\"c1\""), 4, "\"c" + std::to_string(i) + "\"");
  }
  EXPECT_EQ(Validate(Decode(five_hundred + "]"), *Decode(kIEDs).AsList())->size(), 500u);
}

TEST(ReportMembers, FacesOverAbsentIEDsAndNonTexts) {
  pyjson::ObjectPtr ied = Decode(kIEDs).AsList()->at(1).AsObject();
  EXPECT_EQ(ReportMembers(ied.get(), "LD/LLN0.RP.urcb01"),
            std::unordered_set<std::string>{"LD/GGIO1.Ind1.stVal"});
  // The report exists but its dataset does not, which gives an empty set and no error.
  EXPECT_TRUE(ReportMembers(ied.get(), "LD/LLN0.RP.urcb02").empty());
  // A null IED is treated as an empty object, so no report can match.
  EXPECT_THROW(ReportMembers(nullptr, "LD/LLN0.RP.urcb01"), apperr::Error);
  // A null report reference asks for no membership, so the missing IED does not matter.
  EXPECT_NO_THROW(ValidateMapping(nullptr, Value("x"), Value()));
  EXPECT_NO_THROW(ValidateMapping(ied.get(), Value("LD/GGIO1.Ind1.stVal"),
                                  Value("LD/LLN0.RP.urcb01")));
  // The number 5 is compared in its printed form, which is not in the dataset.
  EXPECT_THROW(ValidateMapping(ied.get(), Value(5), Value("LD/LLN0.RP.urcb01")), apperr::Error);
}

}  // namespace
}  // namespace tools::testpanel
