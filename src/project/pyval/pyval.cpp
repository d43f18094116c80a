#include "project/pyval/pyval.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "apperr/error.h"
#include "pycompat/pycompat.h"
#include "scl/pyrules/pyrules.h"
#include "scl/pyrules/utf8.h"

namespace project::pyval {
namespace {

using pyjson::Kind;
using scl::pyrules::detail::DecodeRune;

[[noreturn]] void TypeError(std::string message) { throw Error("TypeError", std::move(message)); }

[[noreturn]] void OverflowError(std::string message) {
  throw Error("OverflowError", std::move(message));
}

[[noreturn]] void NoAttribute(const Value& v, std::string_view attr) {
  throw Error("AttributeError", std::string("'") + TypeName(v) + "' object has no attribute '" +
                                    std::string(attr) + "'");
}

// Calls f(code point) for each character of the text.
template <typename F>
void EachRune(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto r = DecodeRune(text);
    f(r.cp);
    text.remove_prefix(r.size);
  }
}

}  // namespace

// ---- Comparison and truth --------------------------------------------------------------------

void CheckHashable(const Value& v) {
  if (v.IsObject() || v.IsList()) TypeError(std::string("unhashable type: '") + TypeName(v) + "'");
}

bool InStrings(const Value& v, std::span<const std::string_view> texts) {
  CheckHashable(v);
  const std::string* s = v.GetString();
  if (s == nullptr) return false;
  return std::find(texts.begin(), texts.end(), std::string_view(*s)) != texts.end();
}

bool InStrings(const Value& v, std::initializer_list<std::string_view> texts) {
  return InStrings(v, std::span<const std::string_view>(texts.begin(), texts.size()));
}

// ---- Numbers ---------------------------------------------------------------------------------

std::optional<pyjson::BigInt> BigInt(const Value& v) {
  if (const bool* b = v.GetBool()) return pyjson::BigInt(*b ? 1 : 0);
  if (const int64_t* i = v.GetInt()) return pyjson::BigInt(*i);
  if (const pyjson::BigInt* b = v.GetBigInt()) return *b;
  return std::nullopt;
}

Value NormInt(const pyjson::BigInt& b) { return Value::FromBigInt(b); }

double IntToFloat(const pyjson::BigInt& b) {
  double d = pycompat::BigToDouble(b);
  if (std::isinf(d)) OverflowError("int too large to convert to float");
  return d;
}

double Float(const Value& v) {
  if (const double* f = v.GetFloat()) return *f;
  if (const std::string* s = v.GetString()) {
    try {
      return scl::pyrules::Float(*s);
    } catch (const scl::pyrules::ParseError&) {
      throw apperr::ValueError("could not convert string to float: " + scl::pyrules::Repr(*s));
    }
  }
  if (auto b = BigInt(v)) return IntToFloat(*b);
  TypeError(std::string("float() argument must be a string or a real number, not '") + TypeName(v) +
            "'");
}

Value Int(const Value& v) {
  if (const double* f = v.GetFloat()) {
    if (std::isnan(*f)) throw apperr::ValueError("cannot convert float NaN to integer");
    if (std::isinf(*f)) OverflowError("cannot convert float infinity to integer");
    double t = std::trunc(*f);
    if (t >= -9.2e18 && t <= 9.2e18) return Value(static_cast<int64_t>(t));
    return NormInt(pycompat::IntegralToBig(t));
  }
  if (const std::string* s = v.GetString()) {
    try {
      return NormInt(scl::pyrules::IntBig(*s, 10));
    } catch (const scl::pyrules::ParseError&) {
      throw apperr::ValueError("invalid literal for int() with base 10: " + scl::pyrules::Repr(*s));
    }
  }
  if (const bool* b = v.GetBool()) return Value(int64_t{*b ? 1 : 0});
  if (v.IsInteger()) return v;
  TypeError(
      std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
      TypeName(v) + "'");
}

bool IsFinite(const Value& v) {
  if (const double* f = v.GetFloat()) return std::isfinite(*f);
  if (const pyjson::BigInt* b = v.GetBigInt()) {
    IntToFloat(*b);
    return true;
  }
  if (v.IsBool() || v.IsInt()) return true;
  TypeError(std::string("must be real number, not ") + TypeName(v));
}

double AsFloat(const Value& v) {
  if (const double* f = v.GetFloat()) return *f;
  if (const int64_t* i = v.GetInt()) return static_cast<double>(*i);
  if (const bool* b = v.GetBool()) return *b ? 1.0 : 0.0;
  if (const pyjson::BigInt* b = v.GetBigInt()) {
    try {
      return IntToFloat(*b);
    } catch (const Error&) {
      return 0.0;
    }
  }
  return 0.0;
}

// ---- Objects and lists -----------------------------------------------------------------------

Value Get(const Value& v, std::string_view key, Value def) {
  const Object* o = v.GetObject();
  if (o == nullptr) NoAttribute(v, "get");
  const Value* found = o->Find(key);
  return found ? *found : def;
}

Value Pop(const Value& v, std::string_view key, Value def) {
  Object* o = v.GetObject();
  if (o == nullptr) {
    if (v.IsList()) TypeError("pop expected at most 1 argument, got 2");
    NoAttribute(v, "pop");
  }
  Value* found = o->Find(key);
  if (found == nullptr) return def;
  Value out = std::move(*found);
  o->Delete(key);
  return out;
}

const ObjectPtr& Items(const Value& v) {
  if (!v.IsObject()) NoAttribute(v, "items");
  return v.AsObject();
}

ListPtr Iter(const Value& v) {
  if (v.IsList()) return v.AsList();
  ListPtr out = pyjson::NewList();
  if (const std::string* s = v.GetString()) {
    EachRune(*s, [&](char32_t c) {
      std::string one;
      AppendUTF8(one, c);
      out->emplace_back(std::move(one));
    });
    return out;
  }
  if (const Object* o = v.GetObject()) {
    out->reserve(o->Len());
    for (const auto& e : o->entries()) out->emplace_back(e.key);
    return out;
  }
  TypeError(std::string("'") + TypeName(v) + "' object is not iterable");
}

ObjectPtr Merge(std::span<const Value> values) {
  for (const Value& v : values) {
    if (!v.IsObject()) TypeError(std::string("'") + TypeName(v) + "' object is not a mapping");
  }
  ObjectPtr out = pyjson::NewObject();
  for (const Value& v : values) {
    for (const auto& e : v.AsObject()->entries()) out->Set(e.key, e.value);
  }
  return out;
}

ObjectPtr Merge(std::initializer_list<Value> values) {
  return Merge(std::span<const Value>(values.begin(), values.size()));
}

Value DeepCopy(const Value& v) {
  // A compact table is immutable: the copy is a lazy list of its own over the same table.
  if (const pyjson::LazyListPtr& lazy = v.LazyListOf()) {
    if (pyjson::LazyListPtr fork = lazy->Fork()) return Value::Lazy(std::move(fork));
  }
  if (const List* l = v.GetList()) {
    ListPtr out = pyjson::NewList();
    out->reserve(l->size());
    for (const Value& e : *l) out->push_back(DeepCopy(e));
    return Value(std::move(out));
  }
  if (const Object* o = v.GetObject()) return Value(CopyObject(*o));
  return v;
}

ObjectPtr CopyObject(const Object& o) {
  std::vector<Object::Entry> entries;
  entries.reserve(o.Len());
  for (const auto& e : o.entries()) entries.push_back({e.key, DeepCopy(e.value)});
  return Object::FromEntries(std::move(entries));
}

ObjectPtr CopyShallow(const Object& o) { return Object::FromEntries(o.entries()); }

const Value& Field(const Object& o, std::string_view key) {
  static const Value kNone;
  const Value* v = o.Find(key);
  return v ? *v : kNone;
}

Value FieldOr(const Object& o, std::string_view key, Value def) {
  const Value* v = o.Find(key);
  return v ? *v : def;
}

const List* ListField(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  return v ? v->GetList() : nullptr;
}

// ---- Text ------------------------------------------------------------------------------------

namespace {

// What appendStyled writes in front of item i.
void Separator(std::string& buf, size_t i, int indent, int level) {
  if (indent < 0) {
    if (i > 0) buf += ", ";
    return;
  }
  if (i > 0) buf += ',';
  buf += '\n';
  buf.append(static_cast<size_t>(indent) * static_cast<size_t>(level), ' ');
}

void CloseStyled(std::string& buf, int indent, int depth, char bracket) {
  if (indent >= 0) {
    buf += '\n';
    buf.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
  }
  buf += bracket;
}

}  // namespace

std::string Repr(const Value& v) { return pycompat::ReprValue(v); }

std::string Upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  EachRune(text, [&](char32_t c) {
    if (c == 0xDF) {
      out += "SS";
    } else if (c == 0xFB00) {
      out += "FF";
    } else {
      AppendUTF8(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))));
    }
  });
  return out;
}

std::string Capitalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  EachRune(text, [&](char32_t c) {
    const auto u = static_cast<UChar32>(c);
    AppendUTF8(out, static_cast<char32_t>(first ? u_toupper(u) : u_tolower(u)));
    first = false;
  });
  return out;
}

std::string& AppendStyled(std::string& buf, const Value& v, bool sort_keys, int indent, int depth) {
  switch (v.kind()) {
    case Kind::kNull:
      buf += "null";
      return buf;
    case Kind::kBool:
      buf += v.AsBool() ? "true" : "false";
      return buf;
    case Kind::kInt:
      buf += std::to_string(v.AsInt());
      return buf;
    case Kind::kBigInt:
      buf += v.AsBigInt().str();
      return buf;
    case Kind::kFloat:
      return pyjson::AppendFloat(buf, v.AsFloat());
    case Kind::kString:
      return pyjson::AppendString(buf, v.AsString());
    case Kind::kList: {
      const List* l = v.GetList();
      if (l == nullptr) throw std::runtime_error("pyval: cannot encode null list");
      if (l->empty()) {
        buf += "[]";
        return buf;
      }
      buf += '[';
      for (size_t i = 0; i < l->size(); ++i) {
        Separator(buf, i, indent, depth + 1);
        AppendStyled(buf, (*l)[i], sort_keys, indent, depth + 1);
      }
      CloseStyled(buf, indent, depth, ']');
      return buf;
    }
    case Kind::kObject: {
      const Object* o = v.GetObject();
      if (o == nullptr) throw std::runtime_error("pyval: cannot encode null object");
      if (o->Len() == 0) {
        buf += "{}";
        return buf;
      }
      std::vector<const Object::Entry*> order;
      order.reserve(o->Len());
      for (const auto& e : o->entries()) order.push_back(&e);
      if (sort_keys) {
        std::sort(order.begin(), order.end(),
                  [](const Object::Entry* a, const Object::Entry* b) { return a->key < b->key; });
      }
      buf += '{';
      for (size_t i = 0; i < order.size(); ++i) {
        Separator(buf, i, indent, depth + 1);
        pyjson::AppendString(buf, order[i]->key);
        buf += ": ";
        AppendStyled(buf, order[i]->value, sort_keys, indent, depth + 1);
      }
      CloseStyled(buf, indent, depth, '}');
      return buf;
    }
  }
  return buf;
}

size_t CharCount(std::string_view text) {
  size_t n = 0;
  EachRune(text, [&](char32_t) { ++n; });
  return n;
}

std::string_view FirstChars(std::string_view text, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < text.size(); ++i) pos += DecodeRune(text.substr(pos)).size;
  return text.substr(0, pos);
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    auto r = DecodeRune(text);
    if (!scl::pyrules::IsSpace(r.cp)) break;
    text.remove_prefix(r.size);
  }
  // Walk forward to find the end of the last non-space character.
  size_t end = 0, pos = 0;
  while (pos < text.size()) {
    auto r = DecodeRune(text.substr(pos));
    pos += r.size;
    if (!scl::pyrules::IsSpace(r.cp)) end = pos;
  }
  return text.substr(0, end);
}

std::string TextOrRepr(const Value& v) {
  if (const std::string* s = v.GetString()) return *s;
  return Repr(v);
}

}  // namespace project::pyval
