/*
 * Gives the device tools their number, text and equality rules, mostly by handing the work to
 * shared helpers and fixing the options. Texts are read and quoted with BadBytes::kHex, and both
 * number readers report failure as ValueError. The numeric views build on Int64, which IntIn and
 * Float call after dealing with the kinds it would treat differently.
 */
#include "tools/pytext/pytext.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "apperr/error.h"
#include "project/pyval/pyval.h"
#include "pycompat/pycompat.h"
#include "pycompat/unicode.h"
#include "scl/pyrules/pyrules.h"

namespace tools::pytext {

std::string FormatG(int p, double x) {
  // NaN is answered before formatting, so that its sign is dropped.
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  const int precision = p < 1 ? 1 : p;
  // Either form takes at most the digits, a sign, a point and a five-character exponent. The
  // usual precisions are written on the stack, so that a short text needs no heap block.
  const size_t room = static_cast<size_t>(precision) + 16;
  // Precisions up to 48 fit here (48 + 16 = 64); 60 needs 76 bytes and uses the string.
  char stack[64];
  std::string wide(room > sizeof stack ? room : 0, '\0');
  char* const begin = room > sizeof stack ? wide.data() : stack;
  auto [end, ec] = std::to_chars(begin, begin + room, x, std::chars_format::general, precision);
  // to_chars writes no terminating NUL, so the result is cut at the end it returns.
  return ec == std::errc() ? std::string(begin, end) : std::string();
}

bool IsSpace(char32_t c) { return scl::pyrules::IsSpace(c); }

std::string_view Trim(std::string_view text) { return project::pyval::TrimSpace(text); }

std::string Capitalize(std::string_view text) { return project::pyval::Capitalize(text); }

Value ParseInt(std::string_view text) {
  try {
    return pycompat::ParseInt(text, pycompat::BadBytes::kHex);
  } catch (const apperr::Error& e) {
    throw ValueError(e.message());
  }
}

double ParseFloat(std::string_view text) {
  std::optional<double> value;
  // A text that NumberText rejects leaves value empty and so reaches the throw below.
  if (std::optional<std::string> plain = pycompat::NumberText(text)) {
    value = pycompat::FloatLiteral(*plain);
  }
  if (!value) throw ValueError("could not convert string to float: " + ReprString(text));
  return *value;
}

std::string Repr(const Value& v) { return pycompat::ReprValue(v, pycompat::BadBytes::kHex); }

std::string ReprString(std::string_view text) {
  return pycompat::Repr(text, pycompat::BadBytes::kHex);
}

bool Printable(char32_t c) { return c == ' ' || pycompat::IsPrintable(c); }

std::optional<int64_t> Int64(const Value& v) {
  if (const int64_t* i = v.GetInt()) return *i;
  if (const bool* b = v.GetBool()) return *b ? 1 : 0;
  if (const pyjson::BigInt* b = v.GetBigInt()) {
    // The range is compared on the big integer itself, before the conversion can lose anything.
    if (*b >= std::numeric_limits<int64_t>::min() && *b <= std::numeric_limits<int64_t>::max()) {
      return b->convert_to<int64_t>();
    }
  }
  return std::nullopt;
}

bool IntIn(const Value& v, int64_t lo, int64_t hi) {
  // Must come before Int64, which would turn true into 1 and let it pass for the range 0 to 1.
  if (v.IsBool()) return false;
  std::optional<int64_t> i = Int64(v);
  return i && lo <= *i && *i <= hi;
}

std::optional<double> Float(const Value& v) {
  if (const double* f = v.GetFloat()) return *f;
  // Must come before Int64, whose nullopt for a big integer outside 64 bits would read as "not a
  // number".
  if (const pyjson::BigInt* b = v.GetBigInt()) return pycompat::BigToDouble(*b);
  if (std::optional<int64_t> i = Int64(v)) return static_cast<double>(*i);
  return std::nullopt;
}

bool Equal(const Value& a, const Value& b) { return pycompat::Equal(a, b); }

}  // namespace tools::pytext
