// The gateway point model's own value rules: its failure type (Crash), reading keys and walking
// values that come from the front end, CSV files and the project without trusting their shape,
// and converting values to integers, floats and display texts. The texts are part of the
// behaviour. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pyjson/value.h"

namespace gateway {

using pyjson::List;
using pyjson::ListPtr;
using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

// A failure of the point model on malformed data: a class ("KeyError", "TypeError",
// "AttributeError", "OverflowError") and a text; what() is "Class: Text". It is no
// apperr::Error, so the HTTP mapping answers it as an internal failure.
class Crash : public std::exception {
 public:
  Crash(std::string class_name, std::string text);
  const std::string& Class() const { return class_; }
  const std::string& Text() const { return text_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string class_, text_, what_;
};

// The value under the key, or def when missing; AttributeError ('get') for a non-object.
Value GetAny(const Value& v, std::string_view key, const Value& def = Value());
// The value under the key: KeyError (the key quoted) when missing; for a text, a list or any
// other non-object the TypeError of subscripting it.
Value Subscript(const Value& v, std::string_view key);
// Subscript of each key in order; the first failure.
std::vector<Value> Subscripts(const Value& v, std::initializer_list<std::string_view> keys);
// A text's characters, an object's keys or the list itself; TypeError for anything else.
ListPtr Iterate(const Value& v);
// A falsy value gives a new empty object, an object itself; AttributeError ('items') else.
ObjectPtr Pairs(const Value& v);
// A new object with the same keys and shared values.
ObjectPtr CopyObject(const Object& o);

// The exact integer of a Boolean or an integer; nullopt for anything else.
std::optional<pyjson::BigInt> ToBig(const Value& v);
// An integer Value: 64 bits when it fits, else a big integer.
Value Small(const pyjson::BigInt& b);
// The exact order of two integers (Booleans as 1 and 0).
int CmpInt(const Value& a, const Value& b);
// The nearest float; OverflowError "int too large to convert to float" beyond the range.
double BigFloat(const pyjson::BigInt& b);

// int(v): Booleans and integers as they are, floats cut toward zero (NaN: kind-1
// apperr::Error; infinity: OverflowError), texts through ParseInt, others TypeError.
Value PyInt(const Value& v);
// A base-10 integer text by the tools' rule; kind-1 apperr::Error with its text (the
// invalid-literal text or the 4300-digit limit).
Value ParseInt(std::string_view text);
// The characters of a trimmed text that are not signs, underscores or white space.
size_t CountDigits(std::string_view text);
// float(v): numbers as floats (OverflowError for a huge integer), texts by the tools' float
// rule (kind-1 apperr::Error with its text; "nan" behind any signs is NaN), others TypeError.
double PyFloat(const Value& v);
// A number in the general format with 6 digits ("0.1", "1.23457e+06", "1" for true); a text is
// a kind-1 apperr::Error "Unknown format code 'g' for object of type 'str'", others TypeError.
std::string FormatG(const Value& v);

}  // namespace gateway
