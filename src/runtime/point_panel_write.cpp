#include <cmath>
#include <limits>

#include "apperr/error.h"
#include "runtime/point_panel.h"
#include "runtime/pyval/pyval.h"
#include "runtime/typed_command.h"

namespace runtime {

using pyjson::Value;

namespace {

// The rounded integer as a JSON value: 64 bits where it fits, a big integer beyond.
Value IntegerOf(double rounded) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (rounded >= -kLimit && rounded < kLimit) return Value(static_cast<int64_t>(rounded));
  return Value::FromBigInt(pyjson::BigInt(rounded));
}

}  // namespace

Value PointWireValue(const std::string& signal_kind, const Value& value, const PanelPoint& point) {
  if (point.kind == "double") {
    auto n = WholeNumber(value);
    if (!n || *n < 0 || *n > 3) {
      throw apperr::New(point.label +
                        " is a double point: set it to 0 (intermediate), 1 (open), 2 (closed) "
                        "or 3 (bad).");
    }
    return Value(*n);
  }
  if (point.kind == "status") {
    if (!value.IsBool()) {
      throw apperr::New(point.label + " is a status point: set it ON or OFF (true or false).");
    }
    return value;
  }
  double x = 0;
  if (const int64_t* i = value.GetInt()) {
    x = static_cast<double>(*i);
  } else if (const double* f = value.GetFloat()) {
    x = *f;
  } else if (value.IsBigInt()) {
    x = value.AsBigInt().convert_to<double>();
  } else {
    throw apperr::New(point.label + " is a value point: enter a number.");
  }
  if (!std::isfinite(x)) throw apperr::New(point.label + " is a value point: enter a number.");
  if (signal_kind.starts_with("INT")) {
    if (value.IsInteger()) return value;
    const double rounded = std::round(x);
    if (std::abs(x - rounded) <= 1e-6 * std::max(1.0, std::abs(x))) return IntegerOf(rounded);
    throw apperr::New(point.label + " holds whole numbers, but " + pyval::Repr(value) +
                      " is not whole. Check the scale of the point.");
  }
  return Value(x);
}

std::string ValueWords(const Value& value) {
  if (const bool* b = value.GetBool()) return *b ? "true (on / close)" : "false (off / open)";
  if (const double* f = value.GetFloat()) {
    if (std::isnan(*f)) return "NaN";
    if (std::isinf(*f)) return *f > 0 ? "+Inf" : "-Inf";
    return GeneralNumber(*f);
  }
  if (const std::string* s = value.GetString()) return "\"" + *s + "\"";
  return pyval::Repr(value);
}

}  // namespace runtime
