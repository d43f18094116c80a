/*
 * Turns what a device reports into the value a signal's SCL type calls for, or into a short
 * reason, and judges and names MMS kinds. Convert settles null first, then objects, whose keys
 * decide the result, then plain values by type name. TypeMatches and DescribeMMS work from the
 * tables behind detail.
 */
#include <array>
#include <cmath>
#include <string>
#include <string_view>

#include "acquisition/livedom/livedom.h"
#include "acquisition/pyv/pyv.h"
#include "pycompat/pycompat.h"
#include "acquisition/livedom/tables.h"

namespace acquisition::livedom {

namespace {

Converted Fail(std::string text) { return {Value(), std::move(text)}; }

// The nearest float of an integer kind (ties to even, beyond the range an infinity); floats as
// they are; nothing for booleans and the rest.
std::optional<double> AsFloat(const Value& v) {
  if (const int64_t* i = v.GetInt()) return static_cast<double>(*i);
  if (const double* f = v.GetFloat()) return *f;
  if (const pyjson::BigInt* b = v.GetBigInt()) return pycompat::BigToDouble(*b);
  return std::nullopt;
}

}  // namespace

Converted Convert(std::string_view type, const Value& value) {
  if (value.IsNull()) return Fail("the device returned no value");
  if (const Object* o = value.GetObject()) {
    // Tested before the bits, so an object holding both access_error and bits counts as a refusal.
    if (const Value* code = o->Find("access_error")) {
      const std::string* text = code->GetString();
      return Fail("the device refused the read (access error " +
                  (text ? *text : pyv::Repr(*code)) + ")");
    }
    if (o->Has("bits")) {
      // With le 1 and be 2, Dbpos and Tcmd give 2 and other types 1. If the chosen key is absent,
      // the result is null without an error.
      const Value* bits = o->Find(type == "Dbpos" || type == "Tcmd" ? "be" : "le");
      return {bits ? *bits : Value(), std::nullopt};
    }
    if (const Value* octets = o->Find("octets")) return {*octets, std::nullopt};
    return Fail("the device sent a value type Trevalinor cannot show yet");
  }
  if (type == "BOOLEAN") {
    if (value.IsBool()) return {value, std::nullopt};
    return Fail("expected true/false from the device");
  }
  if (type.starts_with("FLOAT")) {
    if (auto f = AsFloat(value)) return {Value(*f), std::nullopt};
    return Fail("expected a number from the device");
  }
  if (type.starts_with("INT") || type == "Enum" || type == "Timestamp" || type == "EntryTime") {
    // 5.0 fails here though it is whole, while an integer too big for 64 bits passes unchanged.
    if (value.IsInteger()) return {value, std::nullopt};
    return Fail("expected a whole number from the device");
  }
  if (value.IsString()) return {value, std::nullopt};
  return Fail("the device value does not match the SCD type");
}

bool TypeMatches(std::string_view type, const Value& kind) {
  const detail::AcceptedKinds* row = detail::FindAccepted(type);
  if (row == nullptr) return true;
  for (int k : row->kinds) {
    // Negative entries match no kind. Equality is numeric, so 4.0 fits an entry of 4.
    if (k >= 0 && pyv::Equal(Value(k), kind)) return true;
  }
  return false;
}

std::string DescribeMMS(const Value& kind) {
  if (auto i = pyv::Int64(kind)) {
    if (const char* name = detail::KindName(*i)) return name;
    return "MMS type " + std::to_string(*i);
  }
  if (const double* f = kind.GetFloat()) {
    // The range is tested before the cast, which is undefined for a double that int64_t cannot
    // hold. 6.0 is named as kind 6; 20.0 and 2.5 fall through to their Repr.
    if (std::isfinite(*f) && std::floor(*f) == *f && *f >= 0 && *f < 16) {
      return detail::KindName(static_cast<int64_t>(*f));
    }
  }
  if (const bool* b = kind.GetBool()) return detail::KindName(*b ? 1 : 0);
  if (const std::string* s = kind.GetString()) return "MMS type " + *s;
  return "MMS type " + pyv::Repr(kind);
}

}  // namespace acquisition::livedom
