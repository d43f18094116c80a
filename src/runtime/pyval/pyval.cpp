/*
 * Converts document values to doubles, integers and display text, and compares them across kinds.
 * Text is trimmed, stripped of underscores and matched against a strict grammar before a number
 * parser sees it, so the parser's own wider syntax never gets in. ToFloat leaves everything but
 * text to Float, which Equal also uses once either side is a float. Failures leave ToFloat and
 * ToInt as ConvError, with KindName naming a wrong kind and Quote showing the offending text.
 * Apart from constants built on first use, no state is shared.
 */
#include "runtime/pyval/pyval.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "project/pyval/pyval.h"
#include "pycompat/pycompat.h"

namespace runtime::pyval {
namespace {

// The white space of these rules: narrower than Unicode's (no U+1680, U+2028, U+2029, U+202F,
// U+205F).
bool IsSpace(char32_t c) {
  // 9 to 13 run from tab to carriage return, 28 to 32 are the four separators and the space, 0x85
  // is next line and 0xA0 the no-break space.
  return (c >= 9 && c <= 13) || (c >= 28 && c <= 32) || c == 0x85 || c == 0xA0 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x3000;
}

std::string_view Trim(std::string_view text) { return pycompat::TrimIf(text, IsSpace); }

// The text without its underscores, or nullopt when one leads, trails or doubles.
std::optional<std::string> DigitsWithUnderscores(std::string_view text) {
  // Only the ends and doubles are checked, not what stands beside an underscore: "+_1" gives "+1"
  // and "1_.5" gives "1.5". An empty text gives an empty string rather than nullopt, so callers
  // test for that themselves.
  if (!text.empty() && (text.front() == '_' || text.back() == '_')) return std::nullopt;
  if (text.find("__") != std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

const char* KindName(const Value& v) {
  switch (v.kind()) {
    case pyjson::Kind::kNull:
      return "NoneType";
    case pyjson::Kind::kBool:
      return "bool";
    case pyjson::Kind::kString:
      return "str";
    case pyjson::Kind::kFloat:
      return "float";
    case pyjson::Kind::kList:
      return "list";
    case pyjson::Kind::kObject:
      return "dict";
    // Plain and big integers share one name, so a message does not tell how a number is stored.
    default:
      return "int";
  }
}

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of
// non-ASCII characters stay intact.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The quoted form of a text: single quotes, or double ones when it holds a single quote and
// no double quote; backslash escapes for the backslash, the quote, \n, \r, \t and \xNN for the
// other control characters and U+007F; everything else (non-ASCII too) copied, each invalid
// byte as U+FFFD.
std::string Quote(std::string_view text) {
  const bool dq =
      text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos;
  const char q = dq ? '"' : '\'';
  // Invalid bytes are replaced one for one first, so every byte below is valid UTF-8.
  const std::string valid = pycompat::DecodeUTF8With(text, [](std::string_view run) {
    std::string out;
    for (size_t i = 0; i < run.size(); i++) out += "\xEF\xBF\xBD";
    return out;
  });
  std::string out(1, q);
  out.reserve(valid.size() + 2);
  static const char kHex[] = "0123456789abcdef";
  for (char ch : valid) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the test for control
    // characters below; unsigned, it is copied.
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == q) {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      // The high half of the byte comes first, then the low half: 0x1F gives 1 and f, so \x1f.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  out += q;
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether text is a decimal float literal: one optional sign, digits with an optional point
// (at least one digit), an optional exponent; or a sign and inf/infinity, or nan alone, in
// any case.
bool IsDecimal(std::string_view text) {
  size_t i = 0;
  const bool sign = !text.empty() && (text[0] == '+' || text[0] == '-');
  if (sign) i++;
  const std::string word = Lower(text.substr(i));
  if (word == "inf" || word == "infinity") return true;
  if (word == "nan") return !sign;
  // Digits before and after the point share one count, so ".5" and "5." pass while "." alone
  // fails.
  size_t digits = 0;
  while (i < text.size() && IsDigit(text[i])) i++, digits++;
  if (i < text.size() && text[i] == '.') {
    i++;
    while (i < text.size() && IsDigit(text[i])) i++, digits++;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    i++;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) i++;
    size_t exp_digits = 0;
    while (i < text.size() && IsDigit(text[i])) i++, exp_digits++;
    // An exponent mark needs digits after it: "1e" and "1e+" are refused here.
    if (exp_digits == 0) return false;
  }
  // The whole text must be used up. "1 2" stops at the space with i at 1 of 3 and is refused.
  return i == text.size();
}

// strtod in the C locale: correctly rounded, infinity beyond the range, subnormals and zero
// below it.
double ParseDecimal(const std::string& text) {
  // Made once, on first use, and kept for the life of the process. With the process locale
  // instead, a decimal comma would make "1.5" stop at the point and read as 1.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

double TextToFloat(const std::string& input) {
  const std::string_view trimmed = Trim(input);
  // Counts the leading signs. A text of nothing but signs counts in full, which leaves an empty
  // word; an empty text gives 0.
  const size_t signs = trimmed.find_first_not_of("+-") == std::string_view::npos
                           ? trimmed.size()
                           : trimmed.find_first_not_of("+-");
  const std::string word = Lower(trimmed.substr(signs));
  if (signs <= 1 && (word == "inf" || word == "infinity" || word == "nan")) {
    // The sign of a NaN is dropped, so "-nan" and "nan" give the same result. This has to happen
    // here, since IsDecimal refuses a signed nan.
    if (word == "nan") return std::nan("");
    const double inf = HUGE_VAL;
    return signs == 1 && trimmed[0] == '-' ? -inf : inf;
  }
  if (signs <= 1 || (word != "inf" && word != "infinity" && word != "nan")) {
    // The signs stay on for this path. A word split by an underscore also ends up here: "in_f"
    // becomes "inf", which IsDecimal accepts and strtod reads as infinity.
    std::optional<std::string> digits = DigitsWithUnderscores(trimmed);
    if (digits && !digits->empty() && digits->find_first_of("xXpP") == std::string::npos &&
        IsDecimal(*digits)) {
      return ParseDecimal(*digits);
    }
  }
  // The message quotes the input as given, with its white space and underscores, not the trimmed
  // form.
  throw ConvError("could not convert string to float: " + Quote(input), false);
}

}  // namespace

double ToFloat(const Value& v) {
  // Text has to be taken before Float, which answers false for it and would lead to the wrong-kind
  // message.
  if (const std::string* s = v.GetString()) return TextToFloat(*s);
  auto [f, ok] = Float(v);
  if (ok) return f;
  throw ConvError(
      std::string("float() argument must be a string or a real number, not '") + KindName(v) + "'",
      true);
}

Value ToInt(const Value& v) {
  if (v.IsInteger()) return v;
  if (const bool* b = v.GetBool()) return Value(int64_t{*b ? 1 : 0});
  if (const double* f = v.GetFloat()) {
    // NaN and infinity have no integer value and must be gone before the truncation and the cast
    // below.
    if (std::isnan(*f)) throw ConvError("cannot convert float NaN to integer", false);
    if (std::isinf(*f)) throw ConvError("cannot convert float infinity to integer", false);
    const double t = std::trunc(*f);
    // The bound lies just under 2^63, about 9.223e18, because casting a double outside the range
    // of int64_t is undefined. 9.2e18 itself takes the big integer path and still comes out as a
    // plain integer.
    if (std::fabs(t) < 9.2e18) return Value(static_cast<int64_t>(t));
    // Exact: an integral double converts without loss. The document model keeps every value
    // that fits 64 bits as a plain integer, so only magnitudes from 2^63 on stay big.
    return Value::FromBigInt(pyjson::BigInt(t));
  }
  if (const std::string* s = v.GetString()) {
    const std::string_view trimmed = Trim(*s);
    size_t signs = 0;
    while (signs < trimmed.size() && (trimmed[signs] == '+' || trimmed[signs] == '-')) signs++;
    // The signs come off before the underscore check, so "+_1" leaves "_1" and is refused,
    // although ToFloat takes it.
    std::optional<std::string> digits = DigitsWithUnderscores(trimmed.substr(signs));
    if (signs <= 1 && digits && !digits->empty() &&
        digits->find_first_not_of("0123456789") == std::string::npos) {
      // Leading zeros go first: the big integer's text constructor reads them as octal.
      const size_t nonzero = std::min(digits->find_first_not_of('0'), digits->size() - 1);
      // For "007" the first non-zero digit is at 2, leaving "7". For "000" the search finds
      // nothing, and the minimum picks the last index, so one "0" remains instead of an empty
      // text.
      pyjson::BigInt n(digits->substr(nonzero));
      // The sign is applied before the value is narrowed: in "-9223372036854775808" the digits
      // alone exceed 64 bits, but the negated number fits.
      if (signs == 1 && trimmed[0] == '-') n = -n;
      return Value::FromBigInt(std::move(n));
    }
    throw ConvError("invalid literal for int() with base 10: " + Quote(*s), false);
  }
  throw ConvError(
      std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
          KindName(v) + "'",
      true);
}

std::pair<double, bool> Float(const Value& v) {
  if (const bool* b = v.GetBool()) return {*b ? 1.0 : 0.0, true};
  if (const int64_t* i = v.GetInt()) return {static_cast<double>(*i), true};
  if (const double* f = v.GetFloat()) return {*f, true};
  if (const pyjson::BigInt* b = v.GetBigInt()) {
    try {
      return {project::pyval::IntToFloat(*b), true};
    } catch (const project::pyval::Error&) {
      // IntToFloat throws for a magnitude no double can hold. Here that becomes infinity with the
      // integer's sign, so 10^400 gives inf and no exception leaves Float.
      return {b->sign() < 0 ? -HUGE_VAL : HUGE_VAL, true};
    }
  }
  return {0.0, false};
}

// The number kinds are settled first, led by the left side; the switch then checks the right side
// against the left's kind. Recursion follows the nesting, so neither value may contain itself.
bool Equal(const Value& a, const Value& b) {
  const bool a_num = a.IsBool() || a.IsNumber();
  if (a_num) {
    if (!(b.IsBool() || b.IsNumber())) return false;
    // Rounding counts here: 2^63 + 1 equals the float 2^63, though it differs from the integer
    // 2^63.
    if (a.IsFloat() || b.IsFloat()) return Float(a).first == Float(b).first;
    auto exact = [](const Value& v) {
      if (const bool* x = v.GetBool()) return pyjson::BigInt(*x ? 1 : 0);
      if (const int64_t* x = v.GetInt()) return pyjson::BigInt(*x);
      return v.AsBigInt();
    };
    // Two plain integers are compared directly; only a boolean or a big integer needs the widening
    // below.
    if (a.IsInt() && b.IsInt()) return a.AsInt() == b.AsInt();
    return exact(a) == exact(b);
  }
  switch (a.kind()) {
    case pyjson::Kind::kNull:
      return b.IsNull();
    case pyjson::Kind::kString:
      return b.IsString() && a.AsString() == b.AsString();
    case pyjson::Kind::kList: {
      const List* y = b.GetList();
      const List& x = *a.AsList();
      if (!y || y->size() != x.size()) return false;
      for (size_t i = 0; i < x.size(); i++) {
        if (!Equal(x[i], (*y)[i])) return false;
      }
      return true;
    }
    case pyjson::Kind::kObject: {
      const Object* y = b.GetObject();
      const Object& x = *a.AsObject();
      // With equal lengths and unique keys, finding each key of x in y proves that the key sets
      // match, so y needs no pass of its own.
      if (!y || y->Len() != x.Len()) return false;
      for (const auto& e : x.entries()) {
        const Value* other = y->Find(e.key);
        if (!other || !Equal(e.value, *other)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

bool Truthy(const Value& v) { return pyjson::Truthy(v); }

Value Copy(const Value& v) { return project::pyval::DeepCopy(v); }

namespace {

// Appends to one shared string at all depths. nested is false only for the outermost value, which
// leaves a top-level text bare; items inside a list or object are quoted.
void AppendRepr(std::string& out, const Value& v, bool nested) {
  switch (v.kind()) {
    case pyjson::Kind::kNull:
      out += "None";
      return;
    case pyjson::Kind::kBool:
      out += v.AsBool() ? "True" : "False";
      return;
    case pyjson::Kind::kInt:
      out += std::to_string(v.AsInt());
      return;
    case pyjson::Kind::kBigInt:
      out += v.AsBigInt().str();
      return;
    case pyjson::Kind::kFloat:
      out += project::pyval::FloatStr(v.AsFloat());
      return;
    case pyjson::Kind::kString:
      out += nested ? Quote(v.AsString()) : v.AsString();
      return;
    case pyjson::Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& item : *v.AsList()) {
        if (!first) out += ", ";
        first = false;
        AppendRepr(out, item, true);
      }
      out += ']';
      return;
    }
    case pyjson::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const auto& e : v.AsObject()->entries()) {
        if (!first) out += ", ";
        first = false;
        // Keys are quoted even in the outermost object, by the same quote choice as texts: it's
        // becomes "it's" in double quotes.
        out += Quote(e.key);
        out += ": ";
        AppendRepr(out, e.value, true);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string Repr(const Value& v) {
  std::string out;
  AppendRepr(out, v, false);
  return out;
}

ObjectPtr Obj(std::initializer_list<Value> pairs) {
  auto o = pyjson::NewObjectSize(pairs.size() / 2);
  // Testing it + 1 stops at a lone last key before the step of two could run past the end. With
  // three values, the pass for the first pair is the only one.
  for (auto it = pairs.begin(); it != pairs.end() && it + 1 != pairs.end(); it += 2) {
    // A pair whose key is not a text is skipped together with its value.
    if (const std::string* key = it->GetString()) o->Set(*key, *(it + 1));
  }
  return o;
}

// The reference points into the object, or to a static empty string when there is nothing to
// return. It must not be used after the object is gone or the key has a new value.
const std::string& Str(const Object* o, std::string_view key) {
  static const std::string kEmpty;
  const Value* v = o ? o->Find(key) : nullptr;
  const std::string* s = v ? v->GetString() : nullptr;
  return s ? *s : kEmpty;
}

ObjectPtr Map(const Object* o, std::string_view key) {
  const Value* v = o ? o->Find(key) : nullptr;
  return v && v->IsObject() ? v->AsObject() : nullptr;
}

// As with Str, the result refers to the stored list or to one static empty list shared by all
// misses, so no list is copied.
const List& ListOf(const Object* o, std::string_view key) {
  static const List kEmpty;
  const Value* v = o ? o->Find(key) : nullptr;
  const List* l = v ? v->GetList() : nullptr;
  return l ? *l : kEmpty;
}

}  // namespace runtime::pyval
