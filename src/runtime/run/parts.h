// Helpers shared by the run start, the stop and the IED-set changes of the Coordinator.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "pyjson/value.h"
#include "runtime/coordinator.h"

namespace runtime {

// Calls the release function when the scope ends.
class Release {
 public:
  explicit Release(std::function<void()> f) : f_(std::move(f)) {}
  ~Release() {
    if (f_) f_();
  }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

 private:
  std::function<void()> f_;
};

// The store's current project; an empty object when there is no store or no project.
pyjson::ObjectPtr CurrentOf(Project* project);

// The IEDs of the project that may run (role not "off"), in project order; with `wanted` only
// those, after every requested id was checked in the given order ("Unknown IED", the skipped
// sentence naming an "off" IED).
std::vector<pyjson::ObjectPtr> Runnable(const pyjson::Object& project,
                                        const std::set<std::string>* wanted,
                                        const std::vector<std::string>& ids);

// A new object with the same keys in the same order and the same values.
pyjson::ObjectPtr CopyIed(const pyjson::Object& ied);

}  // namespace runtime
