#include "typedcmd/typedcmd.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "pycompat/pycompat.h"

namespace typedcmd {

namespace {

constexpr size_t kMaxOrIdentBytes = 64;

const std::string& TextOr(const Object& o, std::string_view key) {
  static const std::string kEmpty;
  const Value* v = o.Find(key);
  const std::string* s = v ? v->GetString() : nullptr;
  return s ? *s : kEmpty;
}

// An integer as it is, a float truncated toward zero, anything else 0.
int64_t NumberOr0(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  if (v == nullptr) return 0;
  if (const int64_t* i = v->GetInt()) return *i;
  if (const double* f = v->GetFloat()) {
    if (!std::isfinite(*f)) return 0;
    const double t = std::trunc(*f);
    if (t <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    if (t >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(t);
  }
  return 0;
}

// "A number": an integer within 64 bits or a float.
bool IsNumber(const Value& v) { return v.IsInt() || v.IsFloat(); }

double AsDouble(const Value& v) {
  if (const int64_t* i = v.GetInt()) return static_cast<double>(*i);
  return v.AsFloat();
}

void CheckLimits(const Value& v, const Control& c) {
  if (!c.min || !c.max || !IsNumber(*c.min) || !IsNumber(*c.max)) return;
  const auto below = pycompat::NumberCompare(v, *c.min);
  const auto above = pycompat::NumberCompare(v, *c.max);
  if ((below && *below < 0) || (above && *above > 0)) {
    throw apperr::ValueError("The value must be between " + PlainNumber(*c.min) + " and " +
                             PlainNumber(*c.max));
  }
}

// The integer of a finite float without fraction that fits 64 bits.
std::optional<int64_t> WholeInt64(const Value& v) {
  if (const int64_t* i = v.GetInt()) return *i;
  if (const double* f = v.GetFloat()) {
    if (!std::isfinite(*f) || std::trunc(*f) != *f) return std::nullopt;
    if (*f < -9223372036854775808.0 || *f >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(*f);
  }
  return std::nullopt;
}

}  // namespace

Control FromStandard(const Object& control) {
  Control c;
  c.ref = TextOr(control, "ref");
  c.cdc = TextOr(control, "cdc");
  c.value_kind = "bool";
  c.model = NumberOr0(control, "model");
  c.sbo_ms = NumberOr0(control, "sbo_timeout_ms");
  return c;
}

Control FromExtended(const Object& control) {
  Control c;
  c.ref = TextOr(control, "ref");
  c.cdc = TextOr(control, "cdc");
  c.value_kind = TextOr(control, "value_kind");
  if (const Value* labels = control.Find("labels"); labels && labels->IsObject()) {
    c.labels = labels->AsObject();
  }
  if (const Value* min = control.Find("min")) c.min = *min;
  if (const Value* max = control.Find("max")) c.max = *max;
  c.model = NumberOr0(control, "model");
  c.sbo_ms = NumberOr0(control, "sbo_timeout_ms");
  return c;
}

void Check(const Options& options) {
  if (options.or_cat < 0 || options.or_cat > 8) {
    throw apperr::ValueError("Originator category must be between 0 and 8 (3 is remote control)");
  }
  if (options.or_ident.size() > kMaxOrIdentBytes) {
    throw apperr::ValueError("Originator name is at most 64 characters");
  }
}

Options ParseOptions(const Value& value) {
  Options options;
  if (value.IsNull()) return options;
  const Object* o = value.GetObject();
  if (o == nullptr) throw apperr::ValueError("Command options must be an object");
  for (auto [key, field] : {std::pair{"test", &options.test},
                            std::pair{"interlock_check", &options.interlock_check},
                            std::pair{"synchro_check", &options.synchro_check}}) {
    if (const Value* v = o->Find(key)) {
      if (!v->IsBool()) {
        throw apperr::ValueError(std::string("Command option ") + key + " is true or false");
      }
      *field = v->AsBool();
    }
  }
  if (const Value* v = o->Find("orcat")) {
    if (v->IsInt()) {
      options.or_cat = v->AsInt();
    } else if (v->IsBigInt()) {
      // Beyond 64 bits: outside the range, whatever its sign.
      options.or_cat = v->AsBigInt() < 0 ? -1 : 9;
    } else {
      throw apperr::ValueError("Originator category must be a whole number from 0 to 8");
    }
  }
  if (const Value* v = o->Find("orident")) {
    const std::string* s = v->GetString();
    if (s == nullptr) throw apperr::ValueError("Originator name must be text");
    options.or_ident = *s;
  }
  Check(options);
  return options;
}

Object& Fields(const Options& options, Object& request) {
  request.Set("or_ident", options.or_ident.empty() ? std::string("Trevalinor") : options.or_ident);
  request.Set("or_cat", options.or_cat);
  request.Set("interlock_check", options.interlock_check);
  request.Set("synchro_check", options.synchro_check);
  request.Set("test", options.test);
  return request;
}

WireValue Wire(const Value& value, const Value& current, const Control& control) {
  const std::string& kind = control.value_kind;
  if (kind == "bool") {
    if (!value.IsBool()) throw apperr::ValueError("Control value must be boolean");
    return {"bool", value};
  }
  if (kind == "enum") {
    const std::string pick = "Pick one of the listed values for " + control.ref;
    if (!control.labels) throw apperr::ValueError(pick);
    if (const std::string* text = value.GetString()) {
      if (const Value* ordinal = control.labels->Find(*text)) return {"enum", *ordinal};
      throw apperr::ValueError(pick);
    }
    if (IsNumber(value)) {
      const double wanted = AsDouble(value);
      for (const auto& e : control.labels->entries()) {
        if (IsNumber(e.value) && AsDouble(e.value) == wanted) {
          const double whole = std::trunc(wanted);
          const int64_t out =
              value.IsInt() ? value.AsInt()
              : whole >= 9223372036854775808.0 ? std::numeric_limits<int64_t>::max()
              : whole <= -9223372036854775808.0 ? std::numeric_limits<int64_t>::min()
                                                 : static_cast<int64_t>(whole);
          return {"enum", Value(out)};
        }
      }
    }
    throw apperr::ValueError(pick);
  }
  if (kind == "step") {
    const std::string* text = value.GetString();
    if (text && (*text == "higher" || *text == "lower" || *text == "stop")) return {"step", value};
    throw apperr::ValueError("This command moves one step: send higher, lower or stop");
  }
  if (kind == "float") {
    if (!IsNumber(value) || !std::isfinite(AsDouble(value))) {
      throw apperr::ValueError("This command needs a number");
    }
    CheckLimits(value, control);
    return {"float", Value(AsDouble(value))};
  }
  if (kind == "int") {
    Value v = value;
    if (const std::string* text = value.GetString(); text && (*text == "higher" || *text == "lower")) {
      const int step = *text == "higher" ? 1 : -1;
      if (const int64_t* i = current.GetInt()) {
        const pyjson::BigInt next = pyjson::BigInt(*i) + step;
        v = Value::FromBigInt(next);
      } else if (const double* f = current.GetFloat()) {
        v = Value(std::trunc(*f) + step);
      } else {
        throw apperr::ValueError("The present position is unknown; type the position to go to");
      }
    }
    const auto whole = WholeInt64(v);
    if (!whole) throw apperr::ValueError("This command needs a whole number");
    CheckLimits(Value(*whole), control);
    return {"int", Value(*whole)};
  }
  throw apperr::ValueError(control.ref + " cannot be commanded by Trevalinor");
}

std::optional<apperr::Error> Outcome(const Object& result) {
  const Value* ok = result.Find("ok");
  if (ok && ok->IsBool() && ok->AsBool()) return std::nullopt;
  const Value* error = result.Find("error");
  const std::string* text = error ? error->GetString() : nullptr;
  return apperr::Coded("conflict",
                       text && !text->empty() ? *text : "The device refused the command");
}

apperr::Error SelectExpired(int64_t span_ms) {
  return apperr::Coded("conflict", "Select expired after " + std::to_string((span_ms + 999) / 1000) +
                                       " s. Press Select again.");
}

std::string PlainNumber(const Value& number) {
  if (const int64_t* i = number.GetInt()) return std::to_string(*i);
  if (const double* f = number.GetFloat()) {
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *f, std::chars_format::fixed);
    if (ec == std::errc()) return std::string(buf, end);
  }
  return pycompat::ReprValue(number);
}

}  // namespace typedcmd
