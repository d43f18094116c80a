// One initial read of a bound point, filled by the Coordinator's snapshot reads.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "pyjson/value.h"

namespace runtime {

struct Running;

// One initial read of a bound point: the signal's own reference first, then its quality and
// time-stamp companions where it has them, with one value and one error slot per reference
// that ReadSnapshots fills (an empty slot: null value, no error).
struct SnapshotRead {
  std::string ied_id;
  std::string ref;
  std::shared_ptr<Running> target;
  std::string quality_ref;  // empty when the signal has none
  std::string stamp_ref;    // empty when the signal has none
  std::vector<std::string> refs;
  std::vector<pyjson::Value> values;
  std::vector<std::exception_ptr> errs;
  // The first error, or nullptr.
  std::exception_ptr Failure() const;
};

}  // namespace runtime
