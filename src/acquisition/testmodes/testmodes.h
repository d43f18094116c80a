// The test mode of a simulated IED (a mode per logical device and the simulation switch): checked,
// stored as the IED's test_mode, and, while the IED runs, written at once into the running
// simulated IED as its Mod, Beh and Sim values. A real device is never changed. Holds no state
// and takes no lock; callable from any request thread.
#pragma once

#include <memory>
#include <string>

#include "acquisition/deps.h"
#include "acquisition/reads.h"

namespace acquisition {

// The two project operations that test modes need.
class TestModeProjects {
 public:
  virtual ~TestModeProjects() = default;
  // The IED of that id; throws the project's kind-0 "not_found" "Unknown IED".
  virtual ObjectPtr FindIED(const std::string& id) = 0;
  // One project update that sets the IED's test_mode; returns the IED as stored. Throws the
  // update's failure.
  virtual ObjectPtr SetTestMode(const std::string& id, const ObjectPtr& mode) = 0;
};

class TestModes {
 public:
  // Uses deps.Runtime (State), deps.Values (Has, Get) and deps.Samples (Running, Apply).
  TestModes(Deps deps, std::shared_ptr<TestModeProjects> projects,
            std::shared_ptr<ModeViews> views = nullptr);

  // {"test_mode", "written"}. Throws kind 0 "validation" for a real IED or a broken rule (the
  // IED's name, ": " and the rule), a plain std::runtime_error for a request that is true-like
  // but no object, and the project's and runtime's failures unchanged.
  ObjectPtr Set(const std::string& id, const Value& request);

 private:
  int64_t Write(const ObjectPtr& ied);

  const Deps deps_;
  const std::shared_ptr<TestModeProjects> projects_;
  const std::shared_ptr<ModeViews> views_;
};

}  // namespace acquisition
