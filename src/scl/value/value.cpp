#include "scl/value/value.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "apperr/error.h"

namespace scl::value {
namespace {

using pyjson::BigInt;

// Bit counts beyond this have no defined bounds: bounds of 2^n would take memory in
// proportion to n for a kind text that came from a file.
constexpr int64_t kMaxBits = 65536;

// The FLOAT32 limit, the double nearest to 3.4028235e38 (slightly above the largest
// single-precision value, so the values between the two pass).
constexpr double kFloat32Limit = 3.4028235e38;

[[noreturn]] void NotImplemented(std::string_view kind) {
  throw apperr::ValueError("Manual editing of " + std::string(kind) + " is not implemented");
}

// The nearest double of a big integer; infinity when it is too large for one.
double ToDouble(const BigInt& b) {
  std::string digits = b.str();
  const char* first = digits.data();
  bool negative = *first == '-';
  if (negative) ++first;
  double d = 0;
  auto [end, ec] = std::from_chars(first, digits.data() + digits.size(), d);
  if (ec == std::errc::result_out_of_range) d = std::numeric_limits<double>::infinity();
  return negative ? -d : d;
}

pyjson::Value ValidateFloat(std::string_view kind, const pyjson::Value& value) {
  double d;
  if (const int64_t* i = value.GetInt()) {
    d = static_cast<double>(*i);
  } else if (const BigInt* b = value.GetBigInt()) {
    d = ToDouble(*b);
  } else if (const double* f = value.GetFloat()) {
    d = *f;
  } else {
    throw apperr::ValueError("Measurement must be a finite number");
  }
  if (!std::isfinite(d)) throw apperr::ValueError("Measurement must be a finite number");
  if (kind == "FLOAT32" && std::fabs(d) > kFloat32Limit) {
    throw apperr::ValueError("Measurement exceeds FLOAT32 range");
  }
  return pyjson::Value(d);
}

struct Bounds {
  BigInt lower, upper;
};

// The bit count behind "INT" with trailing "U"s removed; nullopt when there is none of at
// least 1 (or it is beyond kMaxBits).
std::optional<int64_t> BitCount(std::string_view kind) {
  std::string_view n = kind.substr(3);
  while (!n.empty() && n.back() == 'U') n.remove_suffix(1);
  if (n.empty() || n.size() > 9) return std::nullopt;
  int64_t bits = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits < 1 || bits > kMaxBits) return std::nullopt;
  return bits;
}

Bounds BoundsOf(std::string_view kind) {
  if (kind == "Dbpos" || kind == "Tcmd") return {0, 3};
  if (kind == "Quality") return {0, 8191};
  if (kind == "Timestamp") return {0, BigInt(4294967295999LL)};
  if (kind.substr(0, 3) == "INT") {
    std::optional<int64_t> bits = BitCount(kind);
    if (!bits) NotImplemented(kind);
    BigInt one = 1;
    if (kind.back() == 'U') return {0, (one << *bits) - 1};
    BigInt half = one << (*bits - 1);
    return {-half, half - 1};
  }
  return {BigInt(std::numeric_limits<int32_t>::min()), BigInt(std::numeric_limits<int64_t>::max())};
}

pyjson::Value ValidateInt(std::string_view kind, const pyjson::Value& value) {
  if (!value.IsInteger()) throw apperr::ValueError("This signal requires an integer");
  Bounds bounds = BoundsOf(kind);
  BigInt v = value.IsInt() ? BigInt(value.AsInt()) : value.AsBigInt();
  if (v < bounds.lower || v > bounds.upper) {
    throw apperr::ValueError("Value must be between " + bounds.lower.str() + " and " +
                             bounds.upper.str());
  }
  return value.IsInt() ? value : pyjson::Value::FromBigInt(std::move(v));
}

// The byte limit of a text kind: 129 for ObjRef and Currency; else the decimal integer behind
// the last "String" (an optional sign allowed), 0 when there is none.
int64_t TextLimit(std::string_view kind) {
  if (kind == "ObjRef" || kind == "Currency") return 129;
  std::string_view tail = kind.substr(kind.rfind("String") + 6);
  if (!tail.empty() && tail[0] == '+') {
    tail.remove_prefix(1);
    if (!tail.empty() && tail[0] == '-') return 0;
  }
  int64_t limit = 0;
  auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), limit);
  if (tail.empty() || ec != std::errc() || end != tail.data() + tail.size()) return 0;
  return limit;
}

pyjson::Value ValidateText(std::string_view kind, const pyjson::Value& value) {
  int64_t limit = TextLimit(kind);
  const std::string* text = value.GetString();
  if (text == nullptr || static_cast<int64_t>(text->size()) > limit) {
    throw apperr::ValueError("Text must be at most " + std::to_string(limit) + " UTF-8 bytes");
  }
  return value;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

pyjson::Value ValidateKind(std::string_view kind, const pyjson::Value& value) {
  if (kind == "BOOLEAN") {
    if (!value.IsBool()) throw apperr::ValueError("Boolean signals require true or false");
    return value;
  }
  if (StartsWith(kind, "FLOAT")) return ValidateFloat(kind, value);
  if (StartsWith(kind, "INT") || kind == "Enum" || kind == "Dbpos" || kind == "Tcmd" ||
      kind == "Quality" || kind == "Timestamp") {
    return ValidateInt(kind, value);
  }
  if (kind.find("String") != std::string_view::npos || kind == "ObjRef" || kind == "Currency") {
    return ValidateText(kind, value);
  }
  NotImplemented(kind);
}

pyjson::Value Validate(const pyjson::Object& signal, const pyjson::Value& value) {
  const pyjson::Value* kind = signal.Find("kind");
  const std::string* text = kind != nullptr ? kind->GetString() : nullptr;
  return ValidateKind(text != nullptr ? std::string_view(*text) : std::string_view(), value);
}

}  // namespace scl::value
