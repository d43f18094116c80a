// The diagram contract: the schema of a project's substation diagram (symbols with their
// equipment data, and wires), checked and normalised in one walk that collects every fault.
//
// The models are built once on first use and are read-only afterwards; every function here may
// run on any number of threads at once. The caller's value is never changed: results are new
// values.
#pragma once

#include <cstdint>

#include "apperr/error.h"
#include "pyjson/value.h"

namespace project::contract {

// A value that failed its contract. Its message is always "Invalid request"; Details() holds
// every error detail {type, loc, msg, url} of the run, in walk order (never empty). It is a
// kind-1 apperr::Error so that a handler unaware of the details still answers 400.
class ContractError : public apperr::Error {
 public:
  explicit ContractError(pyjson::ListPtr details)
      : apperr::Error(apperr::Kind::kInvalid, "Invalid request"), details_(std::move(details)) {}
  const pyjson::ListPtr& Details() const { return details_; }

 private:
  pyjson::ListPtr details_;
};

// The normalised diagram: a new object with exactly `nodes` and `edges`. Throws ContractError.
pyjson::ObjectPtr ValidateDiagram(const pyjson::Value& value);
// One node checked as if it stood at nodes[index] of a diagram (its details are located so).
// Throws ContractError.
pyjson::ObjectPtr ValidateNodeAt(const pyjson::Value& value, int64_t index);
// Fresh objects with the defaults of the voltage regulator (8 keys) and of the tap changer
// (14 keys, its `avr` holding the regulator defaults); callers may change them.
pyjson::ObjectPtr AvrDefaults();
pyjson::ObjectPtr TapChangerDefaults();

}  // namespace project::contract
