// The small records that the rooms of the runtime pass to each other: signal sources, sample
// writes, changed points and feedback writes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "pyjson/value.h"

namespace runtime {

// (IED id, reference) of an automatic signal source.
using SourceKey = std::pair<std::string, std::string>;
// The same pair viewed, for lookups that copy neither text.
using SourceView = std::pair<std::string_view, std::string_view>;

// Hashing and equality of source keys that also take views of them.
struct SourceKeyHash {
  using is_transparent = void;
  size_t operator()(const SourceView& key) const {
    const size_t a = std::hash<std::string_view>()(key.first);
    const size_t b = std::hash<std::string_view>()(key.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
  size_t operator()(const SourceKey& key) const { return (*this)(SourceView(key)); }
};
struct SourceKeyEqual {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return a.first == b.first && a.second == b.second;
  }
};

struct SignalSource;

// One requested write of the sample writer: the attribute, its value and its quality (null:
// none given).
struct SampleItem {
  std::string ref;
  pyjson::Value value;
  pyjson::Value quality;
  // What an automation pass already found, so the writer need not look it up again: the
  // signal's position in the IED's model (-1: unknown; used only when the model's signal there
  // has this reference) and, for "generator" writes made while the pass holds the life lock,
  // the source in the run's source table (null: unknown).
  int32_t pos = -1;
  const SignalSource* source = nullptr;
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
