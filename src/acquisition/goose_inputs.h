// The GOOSE inputs of simulated subscribers: at the start of GOOSE supervision every watched
// block gets the list of simulated subscribers whose inputs bind to writable data points
// (`Prepare`), and every received frame of that block is written, converted, into those data
// points through the runtime (`Apply`), with one "goose_input" or "goose_input_refused" event
// per subscriber.
//
// Thread-safe: `mu_` guards only the swap and the look-up of the route table; route lists are
// never changed once built. No lock is held while the runtime or the event bus is called.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "acquisition/deps.h"

namespace acquisition {

class GooseInputs {
 public:
  // Input problems kept per subscriber record, and problems per "goose_input" event.
  static constexpr size_t kMaxInputProblems = 20;
  static constexpr size_t kMaxEventProblems = 10;

  explicit GooseInputs(Deps deps) : deps_(std::move(deps)) {}

  // Builds the routes of the watch list's blocks from the project's IED objects and replaces
  // the old ones; adds "applied_inputs" and "input_problems" to each subscriber record whose
  // subscription was found (the caller owns the watch list and guards it).
  void Prepare(const pyjson::List& ieds, const Object& watches);
  // Feeds one received frame record of a watched block (a copy of its watch entry) to its
  // subscribers.
  void Apply(const Object& entry, const Object& frame);

 private:
  struct Route {
    std::string ied_id;
    std::vector<ObjectPtr> bindings;
    int64_t member_count = 0;
  };
  using RouteList = std::shared_ptr<const std::vector<Route>>;

  // The subscription completed with its member positions; throws the members function's error.
  ObjectPtr WithMembers(const Object& ied, const ObjectPtr& subscription) const;
  ObjectPtr PublisherValues(const Object& entry, const Object& frame) const;
  void Emit(std::string_view name, const ObjectPtr& payload) const;

  const Deps deps_;
  std::mutex mu_;
  std::unordered_map<std::string, RouteList> routes_;
};

}  // namespace acquisition
