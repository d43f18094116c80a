// What decoding a value's text builds, known before the text is read: so that a writer that
// stores a document can refuse one that its reader's budget would refuse, by the reader's own
// counts.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "pyjson/value.h"

namespace pyjson {

// What Decode counts against a Budget while it reads the text that the encoders write for a
// value (in any style: white space builds nothing): the values it makes, the bytes it builds
// (the values' storage, its key indexes, long strings and big integers, and its own stacks and
// string scratch, which grow with the widest list or object and the longest escaped string
// met so far), and how deep the value nests. A measure is made up from its parts' measures the
// way the decoder meets them (ListMeasure, ObjectMeasure), so a writer that keeps the texts of
// unchanged parts keeps their measures too. Exact: Decode(text, budget) of the value's text
// throws BudgetError exactly when Within(budget) is false for its bytes or values, and fails on
// depth exactly when it is for its depth.
class Measure {
 public:
  // The measure of a whole value (a lazy list's items are measured from its source one at a
  // time, as the encoders write them). Throws pyjson::Error for a value outside the model.
  static Measure Of(const Value& v);

  // The values a decode of the value's text makes.
  uint64_t Values() const { return values_; }
  // The bytes it builds, its stacks and scratch included.
  uint64_t Bytes() const;
  // The depth of its deepest value (0 for a scalar or an empty list or object).
  int Depth() const { return depth_; }
  // Whether a decode of the text stays within the budget on all three counts.
  bool Within(const Budget& budget) const;

 private:
  friend class ListMeasure;
  friend class ObjectMeasure;
  friend struct MeasureParts;

  // Adds a part's counts that do not depend on where the part sits.
  void AddPart(const Measure& part);

  uint64_t values_ = 0;
  uint64_t bytes_ = 0;         // what the values themselves take
  uint64_t items_peak_ = 0;    // the most list items the parser holds open at once
  uint64_t members_peak_ = 0;  // the most object members it holds open at once
  int depth_ = 0;
  // The lengths of the escaped strings that are longer than every one before them, in order:
  // only these can make the scratch grow.
  std::vector<uint64_t> escaped_;
};

// The measure of a list from its items' measures, in order.
class ListMeasure {
 public:
  void Add(const Measure& item);
  Measure Done() const;

 private:
  Measure m_;
  uint64_t n_ = 0;
};

// The measure of an object from its members' keys and values' measures, in order (the keys
// distinct, as an Object holds them).
class ObjectMeasure {
 public:
  void Add(std::string_view key, const Measure& value);
  Measure Done() const;

 private:
  Measure m_;
  uint64_t n_ = 0;
};

}  // namespace pyjson
