#include "project/scenarios.h"

#include <gtest/gtest.h>

#include "project/test_util.h"

namespace project {
namespace {

using testing::Decode;
using testing::Outcome;

Value IEDs() {
  return Decode(R"([{"id":"i1","signals":[
      {"ref":"W1","fc":"SP","kind":"FLOAT32","writable":true,"value":1.5},
      {"ref":"W2","fc":"ST","kind":"INT32","writable":true,"value":3},
      {"ref":"B1","fc":"ST","kind":"BOOLEAN","writable":true,"value":false},
      {"ref":"RO","fc":"MX","kind":"FLOAT32","writable":false,"value":0.0},
      {"ref":"CF1","fc":"CF","kind":"INT32","writable":true,"value":1},
      {"ref":"Q1","fc":"ST","kind":"Quality","writable":true,"value":9000},
      {"ref":"T1","fc":"ST","kind":"Octet64","writable":true,"value":"x"}],
    "reports":[{"ref":"R1","dataset_ref":"DS1"},{"ref":"R2","dataset_ref":"DS2"},
               {"ref":"R3","dataset_ref":"none"}],
    "datasets":[{"ref":"DS1","signal_refs":["B1","W1"]},{"ref":"DS2","signal_refs":[5]}]}])");
}

std::string Scenarios(const std::string& in) {
  Value ieds = IEDs();
  return Outcome([&] { return Value(ValidateScenarios(Decode(in), *ieds.AsList())); });
}

// One scenario around the given steps.
std::string Steps(const std::string& steps) {
  return Scenarios(R"([{"id":"s1","name":"S","steps":)" + steps + "}]");
}

std::string Panel(const std::string& in) {
  Value ieds = IEDs();
  return Outcome([&] { return Value(ValidatePanel(Decode(in), *ieds.AsList())); });
}

TEST(ValidateScenarios, ScenarioRules) {
  const std::string name100(100, 'n');
  std::string many = "[";
  for (int i = 0; i < 101; ++i) many += std::string(i ? "," : "") + "1";
  many += "]";
  std::string steps1001 = "[";
  for (int i = 0; i < 1001; ++i) {
    steps1001 += std::string(i ? "," : "") + R"({"id":"a)" + std::to_string(i) +
                 R"(","at":0,"ied_id":"i1","ref":"W1","value":1})";
  }
  steps1001 += "]";
  const std::string step = R"([{"id":"a","at":0,"ied_id":"i1","ref":"W1","value":1}])";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"[]", "[]"},
      {"{}", "value: Expected at most 100 scenarios"},
      {many, "value: Expected at most 100 scenarios"},
      {"[1]", "value: Invalid scenario definition"},
      {R"([{"id":"a b","name":"S","steps":)" + step + "}]",
       "value: Scenario identifiers must be valid and unique"},
      {R"([{"id":"s","name":"S","steps":)" + step + R"(},{"id":"s","name":"T","steps":)" + step +
           "}]",
       "value: Scenario identifiers must be valid and unique"},
      {R"([{"id":"s","name":"  )" + name100 + R"(  ","enabled":true,"steps":)" + step + "}]",
       R"([{"id":"s","name":")" + name100 +
           R"(","enabled":true,"steps":[{"id":"a","at":0.0,"ied_id":"i1","ref":"W1",)"
           R"("action":"set","value":1.0}]}])"},
      {R"([{"id":"s","name":")" + name100 + R"(n","steps":)" + step + "}]",
       "value: Scenario name must contain 1 to 100 characters"},
      {R"([{"id":"s","name":" \u3000 ","steps":)" + step + "}]",
       "value: Scenario name must contain 1 to 100 characters"},
      {R"([{"id":"s","name":5,"steps":)" + step + "}]",
       "value: Scenario name must contain 1 to 100 characters"},
      {R"([{"id":"s","name":"S","enabled":1,"steps":)" + step + "}]",
       "value: Scenario enabled must be true or false"},
      {R"([{"id":"s","name":"S","steps":[]}])", "value: Each scenario needs 1 to 1000 steps"},
      {R"([{"id":"s","name":"S","steps":)" + steps1001 + "}]",
       "value: Each scenario needs 1 to 1000 steps"},
      {R"([{"id":"s","name":"S"}])", "value: Each scenario needs 1 to 1000 steps"},
      // The same step id in two scenarios is fine.
      {R"([{"id":"s","name":"S","steps":)" + step + R"(},{"id":"t","name":"T","steps":)" + step +
           "}]",
       R"([{"id":"s","name":"S","enabled":false,"steps":[{"id":"a","at":0.0,"ied_id":"i1",)"
       R"("ref":"W1","action":"set","value":1.0}]},{"id":"t","name":"T","enabled":false,)"
       R"("steps":[{"id":"a","at":0.0,"ied_id":"i1","ref":"W1","action":"set","value":1.0}]}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(Scenarios(c.in), c.want) << c.in.substr(0, 200);
}

TEST(ValidateScenarios, StepRules) {
  auto one = [](const std::string& fields) { return "[{\"id\":\"a\"," + fields + "}]"; };
  const std::string time_msg = "value: Step time must be 0 to 86400 seconds";
  struct Case {
    std::string steps, want;
  } cases[] = {
      {R"([{"id":"a","at":10,"ied_id":"i1","ref":"W1","value":1},)"
       R"({"id":"b","at":0,"ied_id":"i1","ref":"W2","value":2},)"
       R"({"id":"c","at":10.0,"ied_id":"i1","ref":"RO","action":"assert","value":3}])",
       R"([{"id":"s1","name":"S","enabled":false,"steps":[)"
       R"({"id":"b","at":0.0,"ied_id":"i1","ref":"W2","action":"set","value":2},)"
       R"({"id":"a","at":10.0,"ied_id":"i1","ref":"W1","action":"set","value":1.0},)"
       R"({"id":"c","at":10.0,"ied_id":"i1","ref":"RO","action":"assert","value":3.0}]}])"},
      {one(R"("at":86400,"ied_id":"i1","ref":"W1","value":1)"), ""},
      {one(R"("at":-1,"ied_id":"i1","ref":"W1","value":1)"), time_msg},
      {one(R"("at":86400.5,"ied_id":"i1","ref":"W1","value":1)"), time_msg},
      {one(R"("at":true,"ied_id":"i1","ref":"W1","value":1)"), time_msg},
      {one(R"("at":"5","ied_id":"i1","ref":"W1","value":1)"), time_msg},
      {one(R"("ied_id":"i1","ref":"W1","value":1)"), time_msg},
      {one(R"("at":NaN,"ied_id":"i1","ref":"W1","value":1)"), time_msg},
      {one(R"("at":1)" + std::string(400, '0') + R"(,"ied_id":"i1","ref":"W1","value":1)"),
       "pyval: int too large to convert to float"},
      {"[5]", "value: Invalid scenario step"},
      {R"([{"at":0,"ied_id":"i1","ref":"W1","value":1}])",
       "value: Step identifiers must be valid and unique"},
      {R"([{"id":"a","at":0,"ied_id":"i1","ref":"W1","value":1},)"
       R"({"id":"a","at":1,"ied_id":"i1","ref":"W1","value":1}])",
       "value: Step identifiers must be valid and unique"},
      {one(R"("at":0,"ied_id":"i1","ref":5)"), "value: Choose a signal for each scenario step"},
      {one(R"("at":0,"ied_id":"i9","ref":"W1","action":{})"),
       "value: Unknown scenario signal or action"},
      {one(R"("at":0,"ied_id":"i1","ref":"W1","action":"toggle")"),
       "value: Unknown scenario signal or action"},
      {one(R"("at":0,"ied_id":"i1","ref":"W1","action":["set"])"),
       "pyval: unhashable type: 'list'"},
      {one(R"("at":0,"ied_id":"i1","ref":"RO","value":1)"),
       "value: Scenario cannot write this signal"},
      {one(R"("at":0,"ied_id":"i1","ref":"CF1","value":1)"),
       "value: Scenario cannot write this signal"},
      {one(R"("at":0,"ied_id":"i1","ref":"B1","value":1)"),
       "value: Boolean signals require true or false"},
      {one(R"("at":0,"ied_id":"i1","ref":"B1","action":"assert")"),
       "value: Boolean signals require true or false"},
      {one(R"("at":0,"ied_id":"i1","ref":"W2","value":2.5)"),
       "value: This signal requires an integer"},
  };
  for (const auto& c : cases) {
    std::string got = Steps(c.steps);
    if (c.want.empty()) {
      EXPECT_EQ(got.substr(0, 2), "[{") << c.steps;
    } else {
      EXPECT_EQ(got, c.want) << c.steps.substr(0, 200);
    }
  }
}

TEST(ValidatePanel, Rules) {
  auto one = [](const std::string& fields) {
    return R"([{"id":"c1","label":"L","ied_id":"i1",)" + fields + "}]";
  };
  const std::string pulse = "coded validation: Pulse duration must be 100 to 60000 milliseconds";
  const std::string editable = "coded validation: Choose a supported runtime-editable signal";
  std::string many = "[";
  for (int i = 0; i < 501; ++i) many += std::string(i ? "," : "") + "1";
  many += "]";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"[]", "[]"},
      {R"([{"id":"c1","label":"  Trip ","ied_id":"i1","ref":"B1","x":1}])",
       R"([{"id":"c1","label":"Trip","ied_id":"i1","ref":"B1","report_ref":null,)"
       R"("duration_ms":1000,"active_value":true}])"},
      {one(R"("ref":"B1","report_ref":"","duration_ms":100,"active_value":false)"),
       R"([{"id":"c1","label":"L","ied_id":"i1","ref":"B1","report_ref":null,)"
       R"("duration_ms":100,"active_value":false}])"},
      {one(R"("ref":"B1","report_ref":"R1","duration_ms":60000)"),
       R"([{"id":"c1","label":"L","ied_id":"i1","ref":"B1","report_ref":"R1",)"
       R"("duration_ms":60000,"active_value":true}])"},
      {many, "coded validation: Signal Test supports at most 500 saved controls"},
      {"5", "coded validation: Signal Test supports at most 500 saved controls"},
      {"[5]", "coded validation: Invalid saved signal control"},
      {R"([{"id":"c1","label":"L","ied_id":"i1","ref":"B1"},)"
       R"({"id":"c1","label":"M","ied_id":"i1","ref":"W1"}])",
       "coded validation: Saved control IDs must be valid and unique"},
      {R"([{"id":"c.1","label":"L","ied_id":"i1","ref":"B1"}])",
       "coded validation: Saved control IDs must be valid and unique"},
      {R"([{"id":"c1","label":"  ","ied_id":"i1","ref":"B1"}])",
       "coded validation: Saved control label must contain 1 to 100 characters"},
      {R"([{"id":"c1","label":"L","ied_id":5,"ref":"B1"}])",
       "coded validation: Saved control needs an IED and exact signal reference"},
      {R"([{"id":"c1","label":"L","ied_id":"i9","ref":"B1"}])", editable},
      {one(R"("ref":"nope")"), editable},
      {one(R"("ref":"RO")"), editable},
      {one(R"("ref":"CF1")"), editable},
      {one(R"("ref":"Q1")"), "value: Value must be between 0 and 8191"},
      {one(R"("ref":"T1")"), "value: Manual editing of Octet64 is not implemented"},
      {one(R"("ref":"B1","report_ref":5)"),
       "coded validation: Report reference must be text or null"},
      {one(R"("ref":"B1","report_ref":"R9")"), "coded validation: Unknown report reference"},
      {one(R"("ref":"W2","report_ref":"R1")"),
       "coded validation: Selected signal is not a member of the chosen report"},
      {one(R"("ref":"B1","report_ref":"R3")"),
       "coded validation: Selected signal is not a member of the chosen report"},
      {one(R"("ref":"B1","duration_ms":99)"), pulse},
      {one(R"("ref":"B1","duration_ms":60001)"), pulse},
      {one(R"("ref":"B1","duration_ms":1000.0)"), pulse},
      {one(R"("ref":"B1","duration_ms":true)"), pulse},
      {one(R"("ref":"B1","active_value":1)"),
       "coded validation: Pulse active value must be Boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(Panel(c.in), c.want) << c.in.substr(0, 200);
}

TEST(ReportMembers, NonTextMembersInPrintedForm) {
  Value ieds = IEDs();
  const Object& ied = *ieds.AsList()->at(0).AsObject();
  EXPECT_EQ(ReportMembers(ied, "R2"), (std::unordered_set<std::string>{"5"}));
  EXPECT_TRUE(ReportMembers(ied, "R3").empty());
  EXPECT_NO_THROW(ValidateMapping(ied, "anything", Value()));
}

}  // namespace
}  // namespace project
