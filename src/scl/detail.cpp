// The internal helpers of the SCL compiler.
#include "scl/detail.h"

#include <cmath>

#include "apperr/error.h"
#include "scl/pyrules/pyrules.h"
#include "scl/pyrules/utf8.h"

namespace scl::detail {

using pyrules::detail::DecodeRune;

const Element* ChildNamed(const Element* e, std::string_view tag,
                          std::optional<std::string_view> name) {
  if (e == nullptr) return nullptr;
  for (const auto& child : e->children()) {
    if (child->tag() == tag && child->Get("name") == name) return child;
  }
  return nullptr;
}

const Element* AnyChildNamed(const Element* e, std::optional<std::string_view> name) {
  if (e == nullptr) return nullptr;
  for (const auto& child : e->children()) {
    if (child->Get("name") == name) return child;
  }
  return nullptr;
}

std::string_view Trim(std::string_view s) {
  // One forward pass: the first non-space character starts the result, the end of the last
  // one ends it.
  size_t begin = std::string_view::npos;
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const auto [cp, n] = DecodeRune(s.substr(i));
    if (!pyrules::IsSpace(cp)) {
      if (begin == std::string_view::npos) begin = i;
      end = i + n;
    }
    i += n;
  }
  if (begin == std::string_view::npos) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

bool HasSpace(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto [cp, n] = DecodeRune(s.substr(i));
    if (pyrules::IsSpace(cp)) return true;
    i += n;
  }
  return false;
}

size_t CodePoints(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) i += DecodeRune(s.substr(i)).size;
  return count;
}

namespace {

std::string ShiftCase(std::string_view s, char from, char to) {
  std::string out(s);
  for (char& c : out) {
    if (c >= from && c <= from + 25) c = static_cast<char>(c - from + to);
  }
  return out;
}

}  // namespace

std::string AsciiLower(std::string_view s) { return ShiftCase(s, 'A', 'a'); }
std::string AsciiUpper(std::string_view s) { return ShiftCase(s, 'a', 'A'); }

pyjson::BigInt IntegralValue(double integral) {
  // The 53-bit mantissa times a power of two; below 2^53 the shift only drops zero bits.
  int exponent = 0;
  const double mantissa = std::frexp(std::fabs(integral), &exponent);
  pyjson::BigInt n(static_cast<int64_t>(std::ldexp(mantissa, 53)));
  if (exponent >= 53) {
    n <<= (exponent - 53);
  } else {
    n >>= (53 - exponent);
  }
  return integral < 0 ? pyjson::BigInt(-n) : n;
}

std::optional<pyjson::Value> ReadInteger(std::string_view text, int base) {
  try {
    return pyjson::Value::FromBigInt(pyrules::IntBig(text, base));
  } catch (const pyrules::ParseError&) {
    return std::nullopt;
  }
}

void ThrowInvalidLiteral(std::string_view text) {
  throw apperr::ValueError("invalid literal for int() with base 10: " + pyrules::Repr(text));
}

int64_t IntAttr(const Element& e, std::string_view name, std::string_view fallback) {
  const std::string_view text = e.GetOr(name, fallback);
  try {
    return pyrules::Int(text, 10);
  } catch (const pyrules::ParseError& err) {
    if (err.failure() == pyrules::Failure::kOutsideInt64) return kOutOfRange;
    ThrowInvalidLiteral(text);
  }
}

pyjson::ListPtr TextList(const std::vector<std::string>& texts) {
  auto list = pyjson::NewList();
  list->reserve(texts.size());
  for (const std::string& t : texts) list->emplace_back(t);
  return list;
}

std::string TypeKey(std::string_view tag, std::optional<std::string_view> id) {
  std::string key(tag);
  key += '\0';
  key += id ? '1' : '0';
  if (id) key += *id;
  return key;
}

std::string PairKey(std::string_view a, std::string_view b) {
  std::string key;
  key.reserve(a.size() + b.size() + 1);
  key += a;
  key += '\0';
  key += b;
  return key;
}

}  // namespace scl::detail
