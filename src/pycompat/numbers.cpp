// Float literals, the exact comparison of numbers across kinds and the printed form of values.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "pycompat/pycompat.h"
#include "pycompat/utf8.h"

namespace pycompat {
namespace {

using pyjson::Kind;
using pyjson::Value;

// The value of a decimal digit, or a negative number for any other character. ASCII is settled
// here, so the DecimalValue lookup is reached from U+0080 upwards.
int DigitValue(char32_t cp) {
  if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
  if (cp < 0x80) return -1;
  return DecimalValue(cp);
}

// The order of integer i against a finite float d.
int CompareIntFloat(const pyjson::BigInt& i, double d) {
  // Truncation splits d into a whole part, compared exactly as a big integer, and a fraction that
  // matters just on a tie. For i = -2 and d = -2.5, t is -2, the whole parts are equal and d < t
  // gives 1, as -2 is the greater.
  double t = std::trunc(d);
  pyjson::BigInt ti = IntegralToBig(t);
  if (i < ti) return -1;
  if (i > ti) return 1;
  if (d > t) return -1;
  if (d < t) return 1;
  return 0;
}

int CompareInt64Float(int64_t i, double d) {
  // Integers up to 2^53 in magnitude convert to double without rounding, so the cheap comparison
  // is exact. Beyond that 2^53 + 1 would round to 2^53 and wrongly compare equal to it, hence the
  // detour through big integers.
  constexpr int64_t kExact = int64_t{1} << 53;
  if (i >= -kExact && i <= kExact) {
    double f = static_cast<double>(i);
    return f < d ? -1 : (f > d ? 1 : 0);
  }
  return CompareIntFloat(pyjson::BigInt(i), d);
}

// How one side of a number comparison stands.
struct Num {
  // `type` tells which of the other members is meaningful: f for kFloat, i for kInt, b for kBig,
  // none for the rest. kNone stands for a value that is no number.
  enum Type { kNone, kNaN, kPosInf, kNegInf, kFloat, kInt, kBig } type = kNone;
  double f = 0;
  int64_t i = 0;
  // Borrowed from the classified Value, which must outlive this Num.
  const pyjson::BigInt* b = nullptr;
};

Num Classify(const Value& v) {
  Num n;
  switch (v.kind()) {
    // A boolean takes part as the integer 0 or 1, so true compares equal to 1 and to 1.0.
    case Kind::kBool:
      n.type = Num::kInt;
      n.i = v.AsBool() ? 1 : 0;
      break;
    case Kind::kInt:
      n.type = Num::kInt;
      n.i = v.AsInt();
      break;
    case Kind::kBigInt:
      n.type = Num::kBig;
      n.b = &v.AsBigInt();
      break;
    case Kind::kFloat: {
      double f = v.AsFloat();
      if (std::isnan(f)) {
        n.type = Num::kNaN;
      } else if (std::isinf(f)) {
        n.type = f > 0 ? Num::kPosInf : Num::kNegInf;
      } else {
        n.type = Num::kFloat;
        n.f = f;
      }
      break;
    }
    default:
      break;
  }
  return n;
}

int Sign(const pyjson::BigInt& a, const pyjson::BigInt& b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Returns -1, 0 or 1, or nullopt when no order exists because a side is NaN or no number. The
// cases depend on their sequence: each one rules out kinds that the later ones then need not test.
std::optional<int> CompareNums(const Num& a, const Num& b) {
  if (a.type == Num::kNone || a.type == Num::kNaN || b.type == Num::kNone || b.type == Num::kNaN) {
    return std::nullopt;
  }
  bool a_inf = a.type == Num::kPosInf || a.type == Num::kNegInf;
  bool b_inf = b.type == Num::kPosInf || b.type == Num::kNegInf;
  // Infinities are settled here because truncating one to a big integer has no meaning. Two of the
  // same sign are equal.
  if (a_inf || b_inf) {
    if (a.type == b.type) return 0;
    if (a.type == Num::kPosInf || b.type == Num::kNegInf) return 1;
    return -1;
  }
  if (a.type == Num::kInt && b.type == Num::kInt) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
  if (a.type == Num::kFloat && b.type == Num::kFloat) return a.f < b.f ? -1 : (a.f > b.f ? 1 : 0);
  if (a.type == Num::kInt && b.type == Num::kFloat) return CompareInt64Float(a.i, b.f);
  // The helper wants the integer first, so the sides are swapped and the sign of the result turned
  // round.
  if (a.type == Num::kFloat && b.type == Num::kInt) return -CompareInt64Float(b.i, a.f);
  // At least one big integer.
  if (a.type == Num::kFloat) return -CompareIntFloat(*b.b, a.f);
  if (b.type == Num::kFloat) return CompareIntFloat(*a.b, b.f);
  // What remains is a big integer against an integer of either size; the small one is widened so
  // that both compare as one type.
  pyjson::BigInt x = a.type == Num::kBig ? *a.b : pyjson::BigInt(a.i);
  pyjson::BigInt y = b.type == Num::kBig ? *b.b : pyjson::BigInt(b.i);
  return Sign(x, y);
}

// Appends to one shared string, and lists and objects recurse into their elements with the same
// handling of bad bytes. Object members keep the order of entries().
void AppendRepr(std::string& out, const Value& v, BadBytes bad) {
  switch (v.kind()) {
    case Kind::kNull:
      out += "None";
      return;
    case Kind::kBool:
      out += v.AsBool() ? "True" : "False";
      return;
    case Kind::kInt:
      out += std::to_string(v.AsInt());
      return;
    case Kind::kBigInt:
      out += v.AsBigInt().str();
      return;
    case Kind::kFloat:
      out += FloatStr(v.AsFloat());
      return;
    case Kind::kString:
      out += Repr(v.AsString(), bad);
      return;
    case Kind::kList: {
      const pyjson::List* l = v.GetList();
      if (l == nullptr) return;
      out += '[';
      for (size_t i = 0; i < l->size(); ++i) {
        if (i > 0) out += ", ";
        AppendRepr(out, (*l)[i], bad);
      }
      out += ']';
      return;
    }
    case Kind::kObject: {
      const pyjson::Object* o = v.GetObject();
      if (o == nullptr) return;
      out += '{';
      bool first = true;
      for (const auto& e : o->entries()) {
        if (!first) out += ", ";
        first = false;
        out += Repr(e.key, bad);
        out += ": ";
        AppendRepr(out, e.value, bad);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

// d must be finite and integral. A double has 53 significant bits, so m * 2^53 is a whole number
// that fits int64. For d = 6, m is 0.75 and exp 3; exp becomes -50, and shifting 0.75 * 2^53 right
// by 50 gives 0.75 * 8 = 6.
pyjson::BigInt IntegralToBig(double d) {
  int exp = 0;
  double m = std::frexp(std::fabs(d), &exp);  // |d| = m * 2^exp, m in [0.5, 1)
  auto mantissa = static_cast<int64_t>(std::ldexp(m, 53));
  exp -= 53;
  pyjson::BigInt b = mantissa;
  if (exp >= 0) {
    b <<= exp;
  } else {
    b >>= -exp;  // the shifted-out bits are zero for an integral value
  }
  // The shifts worked on the magnitude; the sign is put back last.
  return d < 0 ? pyjson::BigInt(-b) : b;
}

// Gives nullopt for a text that is no float literal, the empty one and one with surrounding white
// space included. Out-of-range literals are no failure: they become infinity or zero.
std::optional<double> FloatLiteral(std::string_view s) {
  // Named values: one optional sign, then the name in any case.
  {
    std::string_view rest = s;
    bool negative = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
      negative = rest[0] == '-';
      rest.remove_prefix(1);
    }
    // Three and eight are the lengths of "inf", "nan" and "infinity"; other texts skip the
    // lower-case copy.
    if (rest.size() == 3 || rest.size() == 8) {
      std::string lower(rest);
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (lower == "inf" || lower == "infinity") {
        double inf = std::numeric_limits<double>::infinity();
        return negative ? -inf : inf;
      }
      // The sign of a NaN is dropped.
      if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
    }
  }

  // Check the syntax and build an ASCII literal without the sign and "_".
  enum class Prev { kStart, kDigit, kUnderscore, kDot, kExp, kSign };
  // The kind of the previous character decides whether a sign or an underscore may come next.
  Prev prev = Prev::kStart;
  bool negative = false;
  bool seen_dot = false;
  bool seen_exp = false;
  bool exp_negative = false;
  int mantissa_digits = 0;
  int exp_digits = 0;
  // The decimal exponent of the first non-zero mantissa digit, for telling overflow from
  // underflow when the conversion reports a value out of range.
  int64_t int_digits_after_lead = 0;  // mantissa digits before the point, from the first non-0
  int64_t zeros_after_point = 0;      // zeros behind the point before the first non-zero
  bool lead_found = false;
  int64_t exponent = 0;  // saturating
  std::string literal;
  literal.reserve(s.size());
  while (!s.empty()) {
    auto [cp, n] = DecodeRune(s);
    s.remove_prefix(n);
    int d = DigitValue(cp);
    if (d >= 0) {
      // Digits of other scripts are rewritten as ASCII, since from_chars reads ASCII alone.
      literal.push_back(static_cast<char>('0' + d));
      if (seen_exp) {
        ++exp_digits;
        // Growth stops once the value reaches 10^9, so it stays below 10^10 and cannot overflow
        // int64 however long the exponent is.
        if (exponent < 1'000'000'000) exponent = exponent * 10 + d;
      } else {
        ++mantissa_digits;
        if (d != 0) lead_found = true;
        // lead_found is updated first, so the leading digit counts itself: "0012.5" gives 2 here,
        // and "0.005" gives 2 zeros after the point.
        if (!seen_dot && lead_found) ++int_digits_after_lead;
        if (seen_dot && !lead_found) ++zeros_after_point;
      }
      prev = Prev::kDigit;
      continue;
    }
    if (prev == Prev::kUnderscore) return std::nullopt;  // "_" must be followed by a digit
    switch (cp) {
      case '+':
      case '-':
        if (prev == Prev::kStart) {
          // A leading sign stays out of the literal because from_chars refuses a leading "+"; the
          // result is negated at the end instead. An exponent sign is accepted there and is
          // copied.
          negative = cp == '-';
        } else if (prev == Prev::kExp) {
          exp_negative = cp == '-';
          literal.push_back(static_cast<char>(cp));
        } else {
          return std::nullopt;
        }
        prev = Prev::kSign;
        break;
      case '.':
        if (seen_dot || seen_exp) return std::nullopt;
        seen_dot = true;
        literal.push_back('.');
        prev = Prev::kDot;
        break;
      case 'e':
      case 'E':
        if (seen_exp || mantissa_digits == 0) return std::nullopt;
        seen_exp = true;
        literal.push_back('e');
        prev = Prev::kExp;
        break;
      case '_':
        if (prev != Prev::kDigit) return std::nullopt;
        prev = Prev::kUnderscore;
        break;
      default:
        return std::nullopt;
    }
  }
  if (prev == Prev::kUnderscore || mantissa_digits == 0 || (seen_exp && exp_digits == 0)) {
    return std::nullopt;
  }

  double value = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value,
                                   std::chars_format::general);
  if (end != literal.data() + literal.size()) return std::nullopt;  // not after the check
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves value untouched when out of range and does not say in which direction, so
    // the size is estimated. "1e400" gives 1 + 400 = 401, hence infinity; "1e-400" gives 1 - 400 =
    // -399, hence zero.
    int64_t magnitude_exp =
        (int_digits_after_lead > 0 ? int_digits_after_lead : -zeros_after_point);
    magnitude_exp += exp_negative ? -exponent : exponent;
    value = magnitude_exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  // Negating also keeps the sign of zero: "-0" gives -0.0.
  return negative ? -value : value;
}

std::optional<int> NumberCompare(const Value& a, const Value& b) {
  return CompareNums(Classify(a), Classify(b));
}

// Both bounds are included. NaN and values that are no numbers have no order and so lie outside
// every range.
bool Between(const Value& v, double low, double high) {
  Num n = Classify(v);
  auto above = CompareNums(n, Classify(Value(low)));
  if (!above || *above < 0) return false;
  auto below = CompareNums(n, Classify(Value(high)));
  return below && *below <= 0;
}

bool Equal(const Value& a, const Value& b) {
  // Numbers are compared first and across kinds, so 1, 1.0 and true are equal. NaN yields no
  // order, falls through to the default case and is unequal even to itself.
  if (auto order = CompareNums(Classify(a), Classify(b))) return *order == 0;
  switch (a.kind()) {
    case Kind::kNull:
      return b.IsNull();
    case Kind::kString:
      return pyjson::SameString(a, b);
    case Kind::kList: {
      const pyjson::List* lb = b.GetList();
      const pyjson::List* la = a.GetList();
      if (lb == nullptr || la == nullptr || la->size() != lb->size()) return false;
      for (size_t i = 0; i < la->size(); ++i) {
        if (!Equal((*la)[i], (*lb)[i])) return false;
      }
      return true;
    }
    case Kind::kObject: {
      const pyjson::Object* ob = b.GetObject();
      const pyjson::Object* oa = a.GetObject();
      if (ob == nullptr || oa == nullptr || oa->Len() != ob->Len()) return false;
      for (const auto& e : oa->entries()) {
        // Looking up by key makes the member order irrelevant; the length check above catches
        // members that b has in addition.
        const Value* other = ob->Find(e.key);
        if (other == nullptr || !Equal(e.value, *other)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

double BigToDouble(const pyjson::BigInt& b) {
  // msb() throws for zero, so zero must leave first.
  if (b.is_zero()) return 0.0;
  pyjson::BigInt mag = boost::multiprecision::abs(b);
  size_t bits = boost::multiprecision::msb(mag) + 1;
  double d;
  if (bits <= 64) {
    d = static_cast<double>(mag.convert_to<uint64_t>());
  } else if (bits > 1100) {
    // Finite doubles stay below 2^1024, so the magnitude is certainly too large. Between 1025 and
    // 1100 bits ldexp overflows to infinity by itself.
    d = std::numeric_limits<double>::infinity();
  } else {
    // Keep the top 64 bits and fold every lower bit into the last one: the conversion of the
    // 64-bit value then rounds exactly as the whole integer would.
    size_t shift = bits - 64;
    pyjson::BigInt top = mag >> shift;
    uint64_t t = top.convert_to<uint64_t>();
    // For 2^64 + 2^11 + 1 the shift is 1 and t is 2^63 + 2^10, exactly halfway between two
    // doubles, which would round down to even. The lost low bit sets t's last bit, so it rounds up
    // to 2^63 + 2^11, giving 2^64 + 2^12.
    if (boost::multiprecision::lsb(mag) < shift) t |= 1;
    d = std::ldexp(static_cast<double>(t), static_cast<int>(shift));
  }
  return b.sign() < 0 ? -d : d;
}

std::string ReprValue(const Value& v, BadBytes bad) {
  std::string out;
  AppendRepr(out, v, bad);
  return out;
}

std::string FloatStr(double f) {
  // Non-finite values get their names here, and a NaN prints without a sign.
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  return pyjson::Repr(f);
}

}  // namespace pycompat
