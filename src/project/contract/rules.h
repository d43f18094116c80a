// The rule machinery of the diagram contract: validators that check and normalise a document
// value at a location and collect every fault as an error detail {type, loc, msg, url}.
//
// A validator returns true with the normalised value in `out` and adds nothing, or returns false
// after adding at least one detail (then `out` must not be used). Validators are built once and
// hold no state between calls, so any number of runs may share them; each run owns its
// Collector.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pyjson/value.h"

namespace project::contract {

using pyjson::Value;

// The documentation address that every detail's url starts with.
inline constexpr std::string_view kErrorURLPrefix = "https://docs.trevalinor.app/errors/";

// A location: a chain of path elements from the root. With() makes a child without touching the
// receiver; the parent must outlive the child (locations live on the stack of the walk).
class Loc {
 public:
  using Element = std::variant<std::string_view, int64_t>;

  Loc() = default;
  Loc With(std::string_view key) const { return Loc(this, Element(key)); }
  Loc With(int64_t index) const { return Loc(this, Element(index)); }
  // The path elements from the root as a new document list.
  pyjson::ListPtr ToList() const;

 private:
  Loc(const Loc* parent, Element e) : parent_(parent), element_(e), root_(false) {}
  const Loc* parent_ = nullptr;
  Element element_;
  bool root_ = true;
};

// The details of one run, in order of detection.
class Collector {
 public:
  void Add(std::string_view type, const Loc& loc, std::string_view msg);
  const pyjson::ListPtr& details() const { return details_; }
  bool empty() const { return details_->empty(); }

 private:
  pyjson::ListPtr details_ = pyjson::NewList();
};

using Validator = std::function<bool(Collector&, const Loc&, const Value&, Value& out)>;

struct Field {
  std::string name;
  Validator check;
  bool required = false;
  std::function<Value()> fallback;  // empty: the key stays absent
};

// Constructors of rules.
Validator Model(std::string name, bool forbid_extra, std::vector<Field> fields);
Validator ListOf(int64_t max, Validator item);
Validator Optional(Validator inner);
// A fallback returning v each time; a list default is a fresh empty list on each call.
std::function<Value()> Defaulted(Value v);
// min/max in characters (0 = no limit); pattern empty = none (searched, carries its own anchors).
Validator Text(int64_t min, int64_t max, std::string_view pattern = {});
Validator Literal(std::vector<std::string> choices);
Validator Integer(std::optional<std::pair<int64_t, int64_t>> range = std::nullopt);
Validator Bounded(double limit);
const Validator& Boolean();
const Validator& KindChoice();
const Validator& HealthyValue();
// The tagged union of state mappings (tag key "mode") over the given SignalBinding model.
Validator StateMapping(const Validator& signal_binding);

// The field walk of Model, also used by the state-mapping variants.
bool FieldsOf(Collector& c, const Loc& loc, const pyjson::Object& in, bool forbid_extra,
              const std::vector<Field>& fields, Value& out);

// The twelve base equipment kinds, in the order of the kind message.
const std::vector<std::string>& BaseKinds();

// Number texts of the integer and float rules. Each returns the error type on failure.
struct IntResult {
  std::optional<pyjson::BigInt> value;
  std::string_view error;  // set when value is empty
};
IntResult LaxInt(const Value& v);
IntResult StrAsInt(std::string_view s);
IntResult FloatAsInt(double f);
std::optional<double> StrAsFloat(std::string_view s);
std::optional<double> FloatText(std::string_view t);
bool DecimalLiteral(std::string_view t);

}  // namespace project::contract
