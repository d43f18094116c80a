// The runtime's value rules: conversions of user-given values to floats and integers with fixed
// error texts, equality across the number kinds (through doubles once a float is involved),
// truthiness, deep copies, the display text of a value for messages, and lenient accessors of
// an object's keys. Pure functions, safe from any thread while nobody changes their arguments.
#pragma once

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "pyjson/value.h"

namespace runtime::pyval {

using pyjson::List;
using pyjson::ListPtr;
using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

// The failure of ToFloat and ToInt. Type() is true for a value of a kind the conversion does
// not take at all (the "argument must be" messages), false for a convertible kind whose
// content does not convert (an unparsable text, NaN, infinity).
class ConvError : public std::exception {
 public:
  ConvError(std::string message, bool type) : message_(std::move(message)), type_(type) {}
  const std::string& Message() const { return message_; }
  bool Type() const { return type_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  bool type_;
};

// float(): texts by the decimal rule (white space trimmed, single underscores between digits,
// inf/infinity/nan words), numbers and booleans as Float gives them. Throws ConvError.
double ToFloat(const Value& v);
// int(): integers unchanged, booleans 1/0, floats truncated (a big integer from 9.2e18 on),
// texts of decimal digits with at most one sign. Throws ConvError.
Value ToInt(const Value& v);
// The float of a boolean, integer (nearest, infinity beyond the range) or float, with true;
// 0.0 and false for every other kind (texts are not converted).
std::pair<double, bool> Float(const Value& v);
// Equality: numbers across kinds (exact for integers and booleans, as doubles once a float is
// involved, so NaN equals nothing), texts by bytes, lists in order, objects by keys in any
// order; values of different kinds are unequal.
bool Equal(const Value& a, const Value& b);
// null, false, 0, 0.0, -0.0, "", [] and {} are false; everything else (NaN too) is true.
bool Truthy(const Value& v);
// New lists and objects all the way down; other values as they are.
Value Copy(const Value& v);
// The display text: None, True, False, digits, nan/inf/-inf or the shortest float text, a
// top-level text bare, lists and objects with ", " and ": " and every nested text quoted (non-
// ASCII copied, control characters escaped).
std::string Repr(const Value& v);

// A new object from key, value, key, value, ... (through Set: a repeated key keeps its first
// place and takes the last value); a key without a value at the end is ignored.
ObjectPtr Obj(std::initializer_list<Value> pairs);
// The text under key; "" when the object is absent, the key missing or of another kind.
const std::string& Str(const Object* o, std::string_view key);
inline const std::string& Str(const ObjectPtr& o, std::string_view key) {
  return Str(o.get(), key);
}
// The object under key (the stored one); nullptr when absent or of another kind.
ObjectPtr Map(const Object* o, std::string_view key);
inline ObjectPtr Map(const ObjectPtr& o, std::string_view key) { return Map(o.get(), key); }
// The list under key (the stored one); an empty list when absent or of another kind.
const List& ListOf(const Object* o, std::string_view key);
inline const List& ListOf(const ObjectPtr& o, std::string_view key) { return ListOf(o.get(), key); }

}  // namespace runtime::pyval
