/*
 * Drives the test mode operation against in-memory fakes for the project store, the run state, the
 * samples and the held values. The fakes record what reaches them, so a test can tell a mode that
 * was only stored from one that was also written. Refusals are compared as text, and the store
 * counter shows that they changed nothing.
 */
#include "acquisition/testmodes/testmodes.h"

#include <gtest/gtest.h>

#include "acquisition/pyv/pyv.h"
#include "apperr/error.h"

namespace acquisition {
namespace {

using pyv::O;

ObjectPtr Sig(const std::string& ref) { return O({"ref", ref, "fc", "ST", "kind", "Enum"}); }

// SetTestMode puts a changed copy in the map instead of altering the IED in place, so a pointer
// obtained earlier keeps its old test_mode. The counter shows how many modes got as far as the
// store.
struct FakeProjects : TestModeProjects {
  std::map<std::string, ObjectPtr> ieds;
  int stores = 0;
  ObjectPtr FindIED(const std::string& id) override {
    auto it = ieds.find(id);
    if (it == ieds.end()) throw apperr::Coded("not_found", "Unknown IED");
    return it->second;
  }
  ObjectPtr SetTestMode(const std::string& id, const ObjectPtr& mode) override {
    ++stores;
    auto copy = Object::FromEntries(ieds.at(id)->entries());
    copy->Set("test_mode", mode);
    ieds[id] = copy;
    return copy;
  }
};
struct FakeRun : RunState {
  std::string state = "stopped";
  std::string State() override { return state; }
};
// The set of running IEDs is separate from the state in FakeRun, which lets a test have an active
// run that skips an IED.
struct FakeSamples : Samples {
  std::set<std::string> running;
  std::vector<std::string> applied;
  bool Running(const std::string& id) override { return running.count(id) > 0; }
  void Apply(const std::string& id, const std::vector<RefValue>& values,
             const std::string& source) override {
    for (const auto& v : values) applied.push_back(id + " " + v.Ref + "=" + pyv::Repr(v.Value) + " " + source);
  }
};
// Holds a value, the integer 1, for one reference only; the others count as not yet known.
struct FakeValues : Values {
  bool Has(const std::string&) override { return true; }
  std::optional<Stored> Get(const std::string&, const std::string& ref) override {
    if (ref == "LD0/LLN0.Mod.stVal") return Stored{int64_t{1}, Value()};
    return std::nullopt;
  }
};

// Sets up one simulated, one real and one role-less IED. The rig shares its fakes with the
// TestModes object, so a test can change the state or the running set between calls.
struct Rig {
  std::shared_ptr<FakeProjects> projects = std::make_shared<FakeProjects>();
  std::shared_ptr<FakeRun> run = std::make_shared<FakeRun>();
  std::shared_ptr<FakeSamples> samples = std::make_shared<FakeSamples>();
  std::unique_ptr<TestModes> modes;
  Rig() {
    auto signals = pyjson::NewList(pyjson::List{Sig("LD0/LLN0.Mod.stVal"), Sig("LD0/LLN0.Beh.stVal"),
                                                Sig("LD0/LPHD1.Sim.stVal")});
    projects->ieds["s1"] = O({"id", "s1", "name", "Sim1", "role", "simulated", "signals", signals});
    projects->ieds["r1"] = O({"id", "r1", "name", "Real1", "role", "real"});
    projects->ieds["n1"] = O({"id", "n1", "name", "NoRole"});
    Deps deps;
    deps.Runtime = run;
    deps.Samples = samples;
    deps.Values = std::make_shared<FakeValues>();
    modes = std::make_unique<TestModes>(deps, projects);
  }
};

// Turns the outcome into text: code and message for an application error, the prefix "plain" for
// another exception, "none" when nothing was thrown.
std::string Error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const apperr::Error& e) {
    return e.code() + " " + e.message();
  } catch (const std::exception& e) {
    return std::string("plain ") + e.what();
  }
  return "none";
}

TEST(TestModesSet, Refusals) {
  Rig rig;
  const std::string real =
      "validation Mode and simulation can only be set on IEDs that Trevalinor simulates. "
      "Trevalinor never changes a real device.";
  EXPECT_EQ(Error([&] { rig.modes->Set("r1", Value()); }), real);
  EXPECT_EQ(Error([&] { rig.modes->Set("n1", Value()); }), real);
  EXPECT_EQ(Error([&] { rig.modes->Set("zz", Value()); }), "not_found Unknown IED");
  const std::string bad_mode = "validation Sim1: Each logical device mode must be 1 (on) to 5 (off)";
  // 6 lies just above the range, 2.5 is not whole, and true must not pass as the number 1.
  for (Value mode : {Value(int64_t{6}), Value(2.5), Value(true)}) {
    EXPECT_EQ(Error([&] { rig.modes->Set("s1", O({"devices", O({"LD0", mode})})); }), bad_mode);
  }
  // Every one of the 101 entries has the valid mode 1, so it is their number that is refused.
  auto many = O({});
  for (int i = 0; i < 101; ++i) many->Set("LD" + std::to_string(i), 1);
  EXPECT_EQ(Error([&] { rig.modes->Set("s1", O({"devices", many})); }),
            "validation Sim1: Test mode needs one mode per logical device");
  EXPECT_EQ(Error([&] { rig.modes->Set("s1", O({"simulation", "on"})); }),
            "validation Sim1: Simulation must be on or off");
  // Only the prefix is compared: the kind of error matters here, not its wording.
  EXPECT_EQ(Error([&] { rig.modes->Set("s1", pyjson::NewList(pyjson::List{Value(1)})); })
                .substr(0, 6),
            "plain ");
  EXPECT_EQ(rig.projects->stores, 0);
}

TEST(TestModesSet, StoredAndWritten) {
  Rig rig;
  auto r = rig.modes->Set("s1", Value(pyjson::NewList()));  // false-like: the empty mode
  EXPECT_EQ(r->MarshalJSON(), R"({"test_mode":{"devices":{},"simulation":false},"written":0})");
  // Stopped: only stored, 2.0 kept as given.
  r = rig.modes->Set("s1", O({"devices", O({"LD0", 2.0})}));
  EXPECT_EQ(r->MarshalJSON(), R"({"test_mode":{"devices":{"LD0":2.0},"simulation":false},"written":0})");
  EXPECT_TRUE(rig.samples->applied.empty());
  // Paused but skipped in the run: stored, nothing written.
  rig.run->state = "paused";
  r = rig.modes->Set("s1", O({"devices", O({"LD0", 3}), "simulation", true}));
  EXPECT_EQ(r->Find("written")->AsInt(), 0);
  // Paused and running: written at once.
  rig.samples->running.insert("s1");
  // Mode 3 for LD0 sets both Mod and Beh, and the simulation switch sets Sim, which makes three
  // writes.
  r = rig.modes->Set("s1", O({"devices", O({"LD0", 3}), "simulation", true}));
  EXPECT_EQ(r->Find("written")->AsInt(), 3);
  EXPECT_EQ(rig.samples->applied,
            (std::vector<std::string>{"s1 LD0/LLN0.Mod.stVal=3 test_mode",
                                      "s1 LD0/LLN0.Beh.stVal=3 test_mode",
                                      "s1 LD0/LPHD1.Sim.stVal=True test_mode"}));
  // All four calls were stored, including the three that wrote nothing.
  EXPECT_EQ(rig.projects->stores, 4);
}

}  // namespace
}  // namespace acquisition
