#include "gateway/values.h"

#include <cmath>
#include <limits>

#include "apperr/error.h"
#include "gateway/internal.h"
#include "project/pyval/pyval.h"
#include "pycompat/pycompat.h"
#include "pycompat/utf8.h"
#include "tools/pytext/pytext.h"

namespace gateway {
namespace {

namespace pv = project::pyval;

using internal::AsCrash;

[[noreturn]] void TypeError(std::string text) { throw Crash("TypeError", std::move(text)); }

std::string T(const Value& v) { return pyjson::TypeName(v); }

}  // namespace

Crash::Crash(std::string class_name, std::string text)
    : class_(std::move(class_name)), text_(std::move(text)), what_(class_ + ": " + text_) {}

Value GetAny(const Value& v, std::string_view key, const Value& def) {
  return AsCrash([&] { return pv::Get(v, key, def); });
}

Value Subscript(const Value& v, std::string_view key) {
  if (const Object* o = v.GetObject()) {
    if (const Value* found = o->Find(key)) return *found;
    throw Crash("KeyError", tools::pytext::ReprString(key));
  }
  if (v.IsString()) TypeError("string indices must be integers, not 'str'");
  if (v.IsList()) TypeError("list indices must be integers or slices, not str");
  TypeError("'" + T(v) + "' object is not subscriptable");
}

std::vector<Value> Subscripts(const Value& v, std::initializer_list<std::string_view> keys) {
  std::vector<Value> out;
  out.reserve(keys.size());
  for (std::string_view key : keys) out.push_back(Subscript(v, key));
  return out;
}

ListPtr Iterate(const Value& v) {
  return AsCrash([&] { return pv::Iter(v); });
}

ObjectPtr Pairs(const Value& v) {
  if (!pyjson::Truthy(v)) return pyjson::NewObject();
  return AsCrash([&] { return pv::Items(v); });
}

ObjectPtr CopyObject(const Object& o) { return pv::CopyShallow(o); }

std::optional<pyjson::BigInt> ToBig(const Value& v) { return pv::BigInt(v); }

Value Small(const pyjson::BigInt& b) { return pv::NormInt(b); }

int CmpInt(const Value& a, const Value& b) { return pycompat::NumberCompare(a, b).value_or(0); }

double BigFloat(const pyjson::BigInt& b) {
  return AsCrash([&] { return pv::IntToFloat(b); });
}

Value ParseInt(std::string_view text) {
  try {
    return tools::pytext::ParseInt(text);
  } catch (const tools::pytext::ValueError& e) {
    throw apperr::ValueError(e.Text());
  }
}

size_t CountDigits(std::string_view text) {
  size_t n = 0;
  for (std::string_view rest = tools::pytext::Trim(text); !rest.empty();) {
    pycompat::Rune r = pycompat::DecodeRune(rest);
    rest.remove_prefix(r.size);
    if (r.cp != '+' && r.cp != '-' && r.cp != '_' && !tools::pytext::IsSpace(r.cp)) ++n;
  }
  return n;
}

Value PyInt(const Value& v) {
  if (const std::string* s = v.GetString()) return ParseInt(*s);
  return AsCrash([&] { return pv::Int(v); });
}

double PyFloat(const Value& v) {
  if (const std::string* s = v.GetString()) {
    std::string_view body = tools::pytext::Trim(*s);
    while (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    if (body.size() == 3 && (body[0] | 0x20) == 'n' && (body[1] | 0x20) == 'a' &&
        (body[2] | 0x20) == 'n') {
      return std::numeric_limits<double>::quiet_NaN();
    }
    try {
      return tools::pytext::ParseFloat(*s);
    } catch (const tools::pytext::ValueError& e) {
      throw apperr::ValueError(e.Text());
    }
  }
  return AsCrash([&] { return pv::Float(v); });
}

std::string FormatG(const Value& v) {
  if (v.IsString()) throw apperr::ValueError("Unknown format code 'g' for object of type 'str'");
  if (!v.IsNumber() && !v.IsBool()) {
    TypeError("unsupported format string passed to " + T(v) + ".__format__");
  }
  return tools::pytext::FormatG(6, PyFloat(v));
}

}  // namespace gateway
