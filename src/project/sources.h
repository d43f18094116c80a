// Signal sources: how the simulation runtime drives one measured value of a simulated IED (a
// generator, a value set by hand, or a CSV trace). The project keeps them in its `sources`
// list, checked and normalised every time it is stored. The signal look-ups here are shared
// with the scenario checks and the diagram migrations.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "project/document.h"

namespace project {

// The key of one signal across the project: the IED id and the signal reference. The texts are
// views into the document they were read from, valid while it lives.
struct SignalKey {
  std::string_view ied;
  std::string_view ref;
  bool operator==(const SignalKey& o) const { return ied == o.ied && ref == o.ref; }
};
struct SignalKeyHash {
  size_t operator()(const SignalKey& k) const {
    size_t h = std::hash<std::string_view>()(k.ied);
    return h ^ (std::hash<std::string_view>()(k.ref) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
  }
};
using SignalKeys = std::unordered_set<SignalKey, SignalKeyHash>;
// Signal key -> the signal object (null for a list element that is not an object), held: a
// signal of an imported IED's compact table is made for the index alone.
using SignalIndex = std::unordered_map<SignalKey, ObjectPtr, SignalKeyHash>;

inline constexpr size_t kMaxSources = 50000;

// Checks a candidate `sources` value against the project's IEDs and returns the normalised
// list: new {ied_id, ref, spec} objects in input order. Throws apperr::Error kind 0
// ("validation") for the list and its entries, kind 1 for a spec, and the value-rule and CSV
// trace errors unchanged. The cost is one pass over the signals of the IEDs that the list names
// plus one map look-up per source.
ListPtr ValidateSources(const Value& value, const List& ieds);

// The normalised spec of one source on one signal: a generator or manual spec {mode, offset,
// amplitude, period, seed, overridden} or the checked CSV trace spec.
ObjectPtr ValidateSource(const Object& signal, const Value& spec);

// The source description without `csv_text` and `points`; the values are shared, not copied.
ObjectPtr SourceSummary(const Object& spec);

// Every signal of every IED (a later element with the same key replaces an earlier one).
SignalIndex SignalIndexOf(const List& ieds);
// The same, limited to the given keys; only the IEDs named in the keys are walked.
SignalIndex SignalIndexOf(const List& ieds, const SignalKeys& keys);

// The texts of an IED id and a reference value (empty when not texts) and whether both are
// texts. Throws the unhashable-type error for an object or list, the IED value first.
struct KeyTexts {
  std::string_view ied;
  std::string_view ref;
  bool texts;
};
KeyTexts LookupKey(const Value& ied, const Value& ref);

// The keys that the object entries of a candidate `sources` list name with two texts.
SignalKeys SourceKeys(const List& sources);

}  // namespace project
