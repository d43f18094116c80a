/*
 * Checks the scenario runner without a real IED: Harness supplies every hook from plain members,
 * so a test sets the run time and the signal values and reads back the events as text. IsClose is
 * compared with Python's own math.isclose, and the other tests drive Reset, StartScenario, Advance
 * and Stop and compare the exact event payloads. The order of the events is part of what is
 * tested.
 */
#include "runtime/schedule/scenarios.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "apperr/error.h"
#include "runtime/pyval/pyval.h"
#include "tools/pytext/python_oracle.h"

namespace runtime {
namespace {

using pyjson::Value;

TEST(ScenariosTest, IsCloseAgreesWithPython) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The pairs sit around the limits: just inside and outside the absolute bound, at the edge of
  // the relative one, and at signed zeros, infinities, NaN and the smallest denormal.
  const std::vector<std::pair<double, double>> pairs = {
      {1.0, 1.0000005},     {0.0, 0.0000009},
      {0.0, 0.000002},      {1e-6, 0.0},
      {1e-6, 2.0000001e-6}, {1e6, 1e6 + 1},
      {1e6, 1e6 + 0.9},     {-1.0, -1.000001},
      {1.0, -1.0},          {inf, inf},
      {inf, -inf},          {inf, 1e308},
      {nan, nan},           {nan, 1.0},
      {5e-324, 0.0},        {123456.0, 123456.12345},
      {-0.0, 0.0},          {1e300, 1.000001e300},
      {2.0, 2.000002}};
  auto python = tools::testing::Python();
  if (!python) GTEST_SKIP() << "no python3";
  std::vector<std::string> lines;
  // Repr writes each double as text that Python's float() reads back, so both sides compare the
  // same numbers.
  for (auto [a, b] : pairs) lines.push_back(pyjson::Repr(a) + " " + pyjson::Repr(b));
  // The script reads and writes one hex-encoded line per pair, and its answers keep the order of
  // the input.
  const char* script = R"(import math, sys
with open(sys.argv[1]) as f, open(sys.argv[2], "w") as out:
    for line in f:
        a, b = (float(x) for x in bytes.fromhex(line.strip()).decode().split())
        r = math.isclose(a, b, rel_tol=1e-6, abs_tol=1e-6)
        out.write(("1" if r else "0").encode().hex() + "\n")
)";
  auto got = tools::testing::RunPython(*python, script, lines);
  ASSERT_TRUE(got);
  // The sizes must agree before the loop below indexes both lists.
  ASSERT_EQ(got->size(), pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(IsClose(pairs[i].first, pairs[i].second), (*got)[i] == "1") << lines[i];
  }
}

// A runner over a table of values ("ied/ref"), with a run time set by hand.
struct Harness {
  std::map<std::string, Value> values;
  // Read by StartScenario only; Advance gets its time as an argument. An empty value makes
  // StartScenario refuse.
  std::optional<double> elapsed = 0.0;
  pyjson::ListPtr project = pyjson::NewList();
  std::vector<std::string> events;
  // Declared last, so the members its hooks refer to exist before it. The hooks capture this, so
  // the Harness has to stay where it was built; the runner, which cannot be copied, ensures that.
  ScenarioRunner runner{Hooks()};

  ScenarioRunner::Hooks Hooks() {
    ScenarioRunner::Hooks h;
    h.live_elapsed = [this] { return elapsed; };
    h.scenarios = [this] { return project; };
    h.update = [this](const std::string& ied, const std::string& ref, const Value& v) {
      // Only the IED "I" counts as running; every other id is refused, which is how the tests play
      // a stopped one.
      if (ied != "I") throw apperr::ValueError("IED is not running");
      values[ied + "/" + ref] = v;
      return v;
    };
    h.read = [this](const std::string& ied, const std::string& ref) {
      if (ied != "I") throw apperr::ValueError("IED is not running");
      // A ref that was never set reads as a null value, because operator[] inserts a default one.
      return values[ied + "/" + ref];
    };
    h.emit = [this](const std::string& name, const pyjson::ObjectPtr& payload) {
      events.push_back(name + " " + pyjson::Compact(Value(payload)));
    };
    return h;
  }
  void Add(const std::string& json) { project->push_back(pyjson::Decode(json)); }
  // Empties the list as well, so each check sees only the events since the previous Take.
  std::vector<std::string> Take() { return std::exchange(events, {}); }
};

// Runs one assertion step and returns "ok", the failure message, or "none" if no event came.
std::string Outcome(const std::string& expected, const Value& observed) {
  Harness h;
  h.values["I/X"] = observed;
  // The expected value is pasted in as JSON source, so "1" and "1.0" stay integer and float and
  // take different comparison branches.
  h.Add(R"({"id":"s","enabled":true,"steps":[{"id":"a","at":0,"ied_id":"I","ref":"X",)"
        R"("action":"assert","value":)" +
        expected + "}]}");
  h.runner.Reset(*h.project);
  h.Take();
  h.runner.Advance(0.1);
  auto events = h.Take();
  if (events.empty()) return "none";
  // An event is its name, a space and the JSON payload; the name has no space, so the first one
  // splits them.
  auto payload = pyjson::Decode(events[0].substr(events[0].find(' ') + 1));
  if (events[0].rfind("scenario_failed", 0) == 0) {
    return pyval::Str(payload.AsObject(), "message");
  }
  return "ok";
}

TEST(ScenariosTest, Assertions) {
  EXPECT_EQ(Outcome("1.0", 1.0000005), "ok");
  EXPECT_EQ(Outcome("0.0", 0.0000009), "ok");
  EXPECT_EQ(Outcome("0.0", 0.000002), "Assertion failed: expected 0.0, observed 2e-06");
  // As in Python, true equals 1, and in the next case it converts to 1.0.
  EXPECT_EQ(Outcome("1", true), "ok");
  EXPECT_EQ(Outcome("1.0", true), "ok");
  // Text is not parsed as a number, even when it spells the expected one.
  EXPECT_EQ(Outcome("1.5", "1.5"), "must be real number, not str");
  EXPECT_EQ(Outcome("1.5", Value()), "must be real number, not NoneType");
  EXPECT_EQ(Outcome("\"on\"", "off"), "Assertion failed: expected on, observed off");
  EXPECT_EQ(Outcome("[1,\"a\"]", pyjson::Decode("[1.0,\"a\"]")), "ok");
  EXPECT_EQ(Outcome("2", 3), "Assertion failed: expected 2, observed 3");
}

TEST(ScenariosTest, TimelineAndOrder) {
  Harness h;
  h.Add(R"({"id":"late","name":"Late","enabled":false,"steps":[
      {"id":"l1","at":1,"ied_id":"I","ref":"A","action":"set","value":7}]})");
  h.Add(R"({"id":"s","name":"S","enabled":true,"steps":[
      {"id":"s1","at":0,"ied_id":"I","ref":"A","action":"set","value":1},
      {"id":"s2","at":1,"ied_id":"I","ref":"A","action":"assert","value":7},
      {"id":"s3","at":1,"ied_id":"I","ref":"B","action":"set","value":true}]})");
  h.runner.Reset(*h.project);
  EXPECT_EQ(h.Take(),
            (std::vector<std::string>{R"(scenario_started {"scenario_id":"s","name":"S"})"}));
  EXPECT_EQ(h.runner.Running(), 1);

  // The disabled scenario starts by hand at the current run time.
  h.elapsed = 0.5;
  // Starts at 0.5, so its step at 1 becomes due at run time 1.5.
  h.runner.StartScenario("late");
  EXPECT_THROW(h.runner.StartScenario("late"), apperr::Error);
  EXPECT_THROW(h.runner.StartScenario("nobody"), apperr::Error);
  h.Take();

  h.runner.Advance(0.1);
  EXPECT_EQ(h.Take(), (std::vector<std::string>{
                          R"(scenario_step_applied {"scenario_id":"s","step_id":"s1","ied_id":"I",)"
                          R"("ref":"A","action":"set","value":1,"scheduled_seconds":0,)"
                          R"("observed_seconds":0.1})"}));
  // At 1.5 both are due: "s" first (it started first), so its assertion sees 1, not 7.
  h.runner.Advance(1.5);
  auto events = h.Take();
  // The three events are the failure of "s2", the step of "late" and its completion. "s3" is also
  // due at 1.5 but is not applied, since the failure ended its scenario.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0],
            R"(scenario_failed {"scenario_id":"s","step_id":"s2","message":"Assertion failed: )"
            R"(expected 7, observed 1"})");
  EXPECT_EQ(events[1].substr(0, 47), R"(scenario_step_applied {"scenario_id":"late","st)");
  EXPECT_EQ(events[2], R"(scenario_completed {"scenario_id":"late"})");
  h.runner.Advance(1.6);
  EXPECT_TRUE(h.Take().empty());  // nothing left running

  EXPECT_EQ(pyjson::Compact(Value(h.runner.Runs())),
            R"([{"id":"s","state":"failed","completed_steps":1},)"
            R"({"id":"late","state":"completed","completed_steps":1}])");
  // A finished scenario starts again from its first step and keeps its place.
  h.runner.StartScenario("late");
  EXPECT_EQ(pyjson::Compact(Value(h.runner.Runs())),
            R"([{"id":"s","state":"failed","completed_steps":1},)"
            R"({"id":"late","state":"running","completed_steps":0}])");
  h.runner.Stop();
  // Only the last event is checked, because the restart has put a scenario_started before it. "s"
  // has already failed and so is not cancelled.
  EXPECT_EQ(h.Take().back(), R"(scenario_cancelled {"scenario_id":"late"})");

  // With no run time, this check comes before the search for the scenario.
  h.elapsed.reset();
  try {
    h.runner.StartScenario("late");
    FAIL();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.message(), "Run the IEDs before starting a scenario");
  }
}

// "a" fails on the unknown IED "J" while "b" goes on in the same pass. It also covers a numeric
// "enabled" and an "at" of "soon", which counts as 0 and is due at once.
TEST(ScenariosTest, StepsOnAStoppedIedFailTheirScenarioAlone) {
  Harness h;
  h.Add(
      R"({"id":"a","enabled":1,"steps":[{"id":"x","at":0,"ied_id":"J","ref":"A","action":"set","value":1}]})");
  h.Add(
      R"({"id":"b","enabled":true,"steps":[{"id":"y","at":"soon","ied_id":"I","ref":"A","action":"set","value":2}]})");
  h.runner.Reset(*h.project);
  h.Take();
  h.runner.Advance(0);
  auto events = h.Take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0],
            R"(scenario_failed {"scenario_id":"a","step_id":"x","message":"IED is not running"})");
  EXPECT_EQ(events[2], R"(scenario_completed {"scenario_id":"b"})");
}

}  // namespace
}  // namespace runtime
