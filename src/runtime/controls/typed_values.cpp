// The value rules of typed controls for point panels and tap changers: what each control class
// takes, and the words for its bounds.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "apperr/error.h"
#include "runtime/controls/typed_command.h"

namespace runtime {
namespace {

// Gives the message texts a std::string to append to, as a string_view has no + with text.
std::string Subject(std::string_view subject) { return std::string(subject); }

}  // namespace

std::string GeneralNumber(double x) {
  // Zero is answered here so that its sign survives as "-0".
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  const auto e = text.find('e');
  // Reads the exponent from the scientific text, which is already rounded to its shortest digits.
  // 250000 gives "2.5e+05", so 5, and is written in fixed form; 1000000 gives 6 and stays "1e+06".
  const int exponent = std::atoi(text.c_str() + e + 1);
  if (exponent < -4 || exponent >= 6) return text;
  auto fixed = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::vector<std::string> EnumLabels(const pyjson::Object& control) {
  std::vector<std::string> out;
  const pyjson::Value* labels = control.Find("labels");
  if (const pyjson::Object* obj = labels ? labels->GetObject() : nullptr) out = obj->Keys();
  return out;
}

// Gives every numeric kind as a double, so an integer beyond 2^53 may be rounded. A missing key
// and a value of another type both mean that there is no bound.
std::optional<double> Bound(const pyjson::Object& control, std::string_view key) {
  const pyjson::Value* v = control.Find(key);
  if (!v) return std::nullopt;
  if (const int64_t* i = v->GetInt()) return static_cast<double>(*i);
  if (const double* f = v->GetFloat()) return *f;
  if (v->IsBigInt()) return v->AsBigInt().convert_to<double>();
  return std::nullopt;
}

// Each part starts with a blank, so the result can follow "takes values" or "takes a number"
// directly. Bounds of 0 and 10 with a step of 0.5 give " from 0 up to 10 in steps of 0.5"; without
// bounds it is empty.
std::string RangeWords(const pyjson::Object& control) {
  std::string out;
  if (auto min = Bound(control, "min")) out += " from " + GeneralNumber(*min);
  if (auto max = Bound(control, "max")) out += " up to " + GeneralNumber(*max);
  if (auto step = Bound(control, "step"); step && *step > 0) {
    out += " in steps of " + GeneralNumber(*step);
  }
  return out;
}

// Both limits are inclusive. A NaN would pass every comparison here, so callers must refuse
// non-finite numbers first, as TypedValue does.
void InRange(const pyjson::Object& control, std::string_view subject, double x) {
  const auto min = Bound(control, "min");
  const auto max = Bound(control, "max");
  if ((min && x < *min) || (max && x > *max)) {
    throw apperr::New(Subject(subject) + " takes values" + RangeWords(control) + ", not " +
                      GeneralNumber(x) + ".");
  }
  const auto step = Bound(control, "step");
  if (step && *step > 0) {
    // Steps are counted from min, or from 0 without one. With min 0.5 and step 0.25, 1.0 is step 2
    // and passes, while 1.1 gives 2.4 and is refused.
    const double d = (x - min.value_or(0)) / *step;
    const double r = std::round(d);
    // The tolerance absorbs binary rounding and grows with the step count: 0.3 in steps of 0.1
    // divides to just under 3 and must still pass.
    if (std::fabs(d - r) > 1e-9 * std::max(1.0, std::fabs(d))) {
      throw apperr::New(Subject(subject) + " takes values" + RangeWords(control) + ", so " +
                        GeneralNumber(x) + " is between two steps.");
    }
  }
}

// Picks the rule by the control's "cdc" and either returns a value of the type that class takes or
// throws, so an unsuitable value is refused before anything is sent.
pyjson::Value TypedValue(const pyjson::Object& control, const pyjson::Value& value,
                         std::string_view subject) {
  const pyjson::Value* c = control.Find("cdc");
  const std::string cdc = c && c->GetString() ? *c->GetString() : "";
  const std::string s = Subject(subject);
  if (cdc == "BAC" || cdc == "BSC" || cdc == "ISC") {
    const std::string* text = value.GetString();
    if (text && (*text == "higher" || *text == "lower")) return value;
    throw apperr::New(s +
                      " is a raise/lower command: send \"higher\" (Raise) or \"lower\" (Lower).");
  }
  if (cdc == "APC") {
    double x = 0;
    bool ok = false;
    if (const int64_t* i = value.GetInt()) {
      x = static_cast<double>(*i);
      ok = true;
    } else if (const double* f = value.GetFloat()) {
      x = *f;
      ok = std::isfinite(x);
    } else if (value.IsBigInt()) {
      x = value.AsBigInt().convert_to<double>();
      ok = std::isfinite(x);
    }
    if (!ok) throw apperr::New(s + " takes a number" + RangeWords(control) + ".");
    InRange(control, subject, x);
    // Always a float, even for an integer input: 5 is returned as 5.0.
    return pyjson::Value(x);
  }
  if (cdc == "SPC" || cdc == "DPC") {
    if (value.IsBool()) return value;
    throw apperr::New(s +
                      " is sent as true or false: on or off for a single command, close or open "
                      "for a double command.");
  }
  if (cdc == "ENC") {
    const std::vector<std::string> labels = EnumLabels(control);
    if (labels.empty()) {
      throw apperr::New(s +
                        " has no list of values in this IED's model, so nothing can be chosen.");
    }
    // Labels are matched as exact text. A number, or a label in other letter case, falls through
    // to the refusal that lists the choices.
    if (const std::string* text = value.GetString()) {
      for (const auto& label : labels) {
        if (label == *text) return pyjson::Value(label);
      }
    }
    std::string joined;
    for (size_t i = 0; i < labels.size(); ++i) joined += (i ? ", " : "") + labels[i];
    throw apperr::New(s + " takes one of: " + joined + ".");
  }
  if (cdc == "INC") {
    std::optional<int64_t> whole;
    if (const int64_t* i = value.GetInt()) {
      whole = *i;
    } else if (const double* f = value.GetFloat()) {
      // Accepts a float such as 5.0 as 5 and refuses 5.5. The limit of 1e15 lies below 2^53, so
      // the cast is defined and exact.
      if (std::isfinite(*f) && std::trunc(*f) == *f && std::fabs(*f) < 1e15) {
        whole = static_cast<int64_t>(*f);
      }
    }
    if (!whole) throw apperr::New(s + " takes a whole number" + RangeWords(control) + ".");
    InRange(control, subject, static_cast<double>(*whole));
    return pyjson::Value(*whole);
  }
  throw apperr::New(s + " uses a " + cdc + " control, which Trevalinor cannot command.");
}

}  // namespace runtime
