// The small records that the rooms of the runtime pass to each other: signal sources, sample
// writes, changed points and feedback writes.
#pragma once

#include <string>
#include <utility>

#include "pyjson/value.h"

namespace runtime {

// (IED id, reference) of an automatic signal source.
using SourceKey = std::pair<std::string, std::string>;

// One requested write of the sample writer: the attribute, its value and its quality (null:
// none given).
struct SampleItem {
  std::string ref;
  pyjson::Value value;
  pyjson::Value quality;
};

// (IED id, reference) of a point whose value changed.
using PointKey = std::pair<std::string, std::string>;

// An automatic signal source of the run.
struct SignalSource {
  pyjson::ObjectPtr spec;
  bool overridden = false;  // a manual (or other overriding) write took the signal over
};

// One write that puts a piece of equipment into a position.
struct FeedbackWrite {
  std::string ied_id;
  std::string ref;
  pyjson::Value value;
};

}  // namespace runtime
