// The value rules of project documents: how two document values compare, which values count as
// true, how numbers convert with fixed error texts, how a value prints in a message, how objects
// are read, copied and merged, and how a value is written as indented or one-line JSON text.
// Every check and normaliser of the project document states its behaviour in these terms.
//
// Failures are thrown: either project::pyval::Error (a class name and a message, which callers
// pass on unchanged) or an invalid-value apperr::Error (kind 1); each function says which. All
// functions keep no state and may run on any thread; Pop changes the object it is given, and
// copies and merges share every value they do not copy.
#pragma once

#include <cstddef>
#include <exception>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pycompat/pycompat.h"
#include "pyjson/value.h"

namespace project::pyval {

using pyjson::List;
using pyjson::ListPtr;
using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

// The error record of the value rules. what() is the message alone; the class ("TypeError",
// "OverflowError", "AttributeError") travels with it and is read by nobody.
class Error : public std::exception {
 public:
  Error(std::string class_name, std::string message)
      : class_name_(std::move(class_name)), message_(std::move(message)) {}
  const std::string& class_name() const { return class_name_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string class_name_;
  std::string message_;
};

// ---- Comparison and truth --------------------------------------------------------------------

// The exact order (-1, 0, 1) of two numbers, nullopt for a non-number or NaN; whether a number
// lies within [low, high]; equality across number kinds, texts, lists and objects (NaN equals
// nothing). The shared exact comparison.
using pycompat::Between;
using pycompat::Equal;
using pycompat::NumberCompare;
// null, false, 0, 0.0, -0.0, "", [] and {} are false; everything else (NaN too) is true.
using pyjson::Truthy;
// Throws the TypeError "unhashable type: 'dict'" (or 'list') for an object or a list.
void CheckHashable(const Value& v);
// CheckHashable, then whether v is a string equal to one of the texts.
bool InStrings(const Value& v, std::span<const std::string_view> texts);
bool InStrings(const Value& v, std::initializer_list<std::string_view> texts);

// ---- Numbers ---------------------------------------------------------------------------------

// The integer value of a boolean, integer or big integer; nullopt for every other kind.
std::optional<pyjson::BigInt> BigInt(const Value& v);
// An integer value when b fits 64 bits, else a big integer.
Value NormInt(const pyjson::BigInt& b);
// The nearest float, ties to even. Throws the OverflowError "int too large to convert to float".
double IntToFloat(const pyjson::BigInt& b);
// float(v): floats as they are, texts by the SCL float rule (kind-1 apperr::Error "could not
// convert string to float: " + quoted text), numbers through IntToFloat, others TypeError.
double Float(const Value& v);
// int(v): floats truncated toward zero (NaN: kind-1 apperr::Error; infinity: OverflowError),
// texts by the base-10 SCL integer rule (kind-1 apperr::Error "invalid literal for int() with
// base 10: " + quoted text), integers as they are, others TypeError.
Value Int(const Value& v);
// Whether a number is finite; throws the OverflowError of IntToFloat for a huge integer and the
// TypeError "must be real number, not <type>" for a non-number.
bool IsFinite(const Value& v);
// A number as a float; a too-large integer gives 0. Callers pass only numbers.
double AsFloat(const Value& v);

// ---- Objects and lists -----------------------------------------------------------------------

// dict.get: the value under key, or def when absent; AttributeError on a non-object.
Value Get(const Value& v, std::string_view key, Value def = Value());
// dict.pop with a default: removes the key from the object itself. A list gives the TypeError
// "pop expected at most 1 argument, got 2"; other kinds the AttributeError.
Value Pop(const Value& v, std::string_view key, Value def = Value());
// The object itself; AttributeError "... has no attribute 'items'" on a non-object.
const ObjectPtr& Items(const Value& v);
// A text's characters (one string per code point), an object's keys, or the list itself (not a
// copy); TypeError "'<type>' object is not iterable" for anything else.
ListPtr Iter(const Value& v);
// A new object with the keys of all values: a key keeps its first place and its last value.
// Values are shared. TypeError "'<type>' object is not a mapping" for the first non-object.
ObjectPtr Merge(std::span<const Value> values);
ObjectPtr Merge(std::initializer_list<Value> values);
// New lists and objects all the way down; scalars as they are.
Value DeepCopy(const Value& v);
ObjectPtr CopyObject(const Object& o);
// A new object with the same keys in order and the same, shared values.
ObjectPtr CopyShallow(const Object& o);

// Lenient readers of an object's keys (no copy where a reference is returned): the value under
// key or null, the value or def, the list under key or nullptr when absent or not a list.
const Value& Field(const Object& o, std::string_view key);
Value FieldOr(const Object& o, std::string_view key, Value def);
const List* ListField(const Object& o, std::string_view key);

// ---- Text ------------------------------------------------------------------------------------

// The printed form: None, True, False, integers, floats as FloatStr, texts quoted, lists and
// objects in brackets and braces with ", " and ": ".
std::string Repr(const Value& v);
// "nan", "inf", "-inf", else the shortest round-trip text ("1.0", "1e-05", "1e+16").
using pycompat::FloatStr;
// "NoneType", "bool", "int", "float", "str", "list", "dict".
using pyjson::TypeName;
// Upper case by the simple one-to-one Unicode mapping, except that U+00DF becomes "SS" and
// U+FB00 "FF". An invalid UTF-8 byte becomes U+FFFD.
std::string Upper(std::string_view text);
// The first character raised and the others lowered (simple mappings): "ϴ" and "K" stay.
std::string Capitalize(std::string_view text);

// Appends v as JSON text: keys in insertion order or, with sort_keys, in byte order; indent < 0
// writes one line with ", " and ": ", indent >= 0 breaks before every item and indents by
// indent * level spaces. Throws a plain std::runtime_error "pyval: cannot encode <type>" for a
// value outside the document model; buf may then hold a partial text.
std::string& AppendStyled(std::string& buf, const Value& v, bool sort_keys, int indent,
                          int depth = 0);

// Small text helpers of the project rules. Characters are code points of UTF-8 text; a byte that
// starts no valid sequence counts as one character.
size_t CharCount(std::string_view text);
// The first n characters of the text (the whole text when it is shorter).
std::string_view FirstChars(std::string_view text, size_t n);
// The text without white space (as the SCL rules define it) at both ends.
std::string_view TrimSpace(std::string_view text);
// Appends the UTF-8 form of one code point.
using pyjson::AppendUTF8;
// The text of a string value, or its printed form for any other value.
std::string TextOrRepr(const Value& v);

}  // namespace project::pyval
