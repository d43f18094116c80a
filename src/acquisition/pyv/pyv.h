// The value rules that every part of live mode shares: lenient member reads with defaults,
// building and merging objects, truth, equality across the number kinds, 64-bit integer
// extraction, the quoted text form used in messages and keys, case folding for searches, the
// time stamp of live records and the hexadecimal text of GOOSE application identifiers.
//
// All functions are pure and may run on any thread; only Update changes its destination. No
// function throws for any input value.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pyjson/value.h"

namespace acquisition::pyv {

using pyjson::List;
using pyjson::ListPtr;
using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

// A new object from key, value, key, value, ...: a repeated key keeps its first place and takes
// the last value; a trailing key without a value is ignored. Keys must be texts (a non-text key
// is skipped).
ObjectPtr O(std::initializer_list<Value> items);

// The member under key, also when it holds null; def when o is null or has no such key.
Value GetOr(const Object* o, std::string_view key, Value def = Value());
inline Value GetOr(const ObjectPtr& o, std::string_view key, Value def = Value()) {
  return GetOr(o.get(), key, std::move(def));
}
// The member when it is an object; null otherwise.
ObjectPtr GetObj(const Object* o, std::string_view key);
inline ObjectPtr GetObj(const ObjectPtr& o, std::string_view key) { return GetObj(o.get(), key); }
// The member when it is a list; otherwise an empty list. The reference lives as long as the
// object's member, so a range loop over it is safe.
const List& GetList(const Object* o, std::string_view key);
inline const List& GetList(const ObjectPtr& o, std::string_view key) {
  return GetList(o.get(), key);
}
// The IED's signals as objects to read, held by the list given. An imported IED's compact
// table stays compact: its signals are made for the caller alone, with only the members named
// (all of them when none is named); a plain list is the IED's own.
ListPtr SignalObjects(const Object* ied, std::initializer_list<std::string_view> keys = {});
inline ListPtr SignalObjects(const ObjectPtr& ied,
                             std::initializer_list<std::string_view> keys = {}) {
  return SignalObjects(ied.get(), keys);
}
// The member when it is a text; "" otherwise (a number is not turned into text). The reference
// lives as long as the object's member.
const std::string& GetStr(const Object* o, std::string_view key);
inline const std::string& GetStr(const ObjectPtr& o, std::string_view key) {
  return GetStr(o.get(), key);
}

// Sets every member of src into dst in src's key order (existing keys keep their place).
void Update(Object& dst, const Object& src);
// A new object updated from each non-null object in turn: later values win, each key stays
// where it first appeared.
ObjectPtr Merge(std::span<const Object* const> objects);
ObjectPtr Merge(std::initializer_list<const Object*> objects);

// null, false, 0, 0.0, -0.0, "", [], {} and a zero big integer are false; the rest is true.
using pyjson::Truthy;

// Equality: numbers (booleans included) by exact value across kinds, NaN equal to nothing,
// an infinity only to the same infinity; texts by bytes; lists in order; objects by keys in
// any order; null only to null; anything else false.
bool Equal(const Value& a, const Value& b);

// The value of an integer or a big integer in the 64-bit range; nullopt for everything else
// (booleans and integral floats included).
std::optional<int64_t> Int64(const Value& v);

// The quoted text form: None, True, False, integers, floats ("nan", "inf", "2.0", "1e+16"),
// quoted texts (an invalid UTF-8 byte reads U+FFFD), lists and objects with ", " and ": ".
std::string Repr(const Value& v);
// The quoted form of one text.
std::string StringRepr(std::string_view text);
// The display text of a value: a text as it is, anything else by Repr.
std::string TextOf(const Value& v);

// The text of an application identifier: at least four upper-case hexadecimal digits for a
// 64-bit integer (with "-" before a negative one), "0001"/"0000" for a boolean, a text as it
// is, and Repr of anything else.
std::string Format04X(const Value& v);

// The full Unicode case folding (statuses C and F). A pure ASCII text only has A-Z lowered and
// is never decoded; otherwise an invalid UTF-8 byte becomes U+FFFD.
std::string Casefold(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS+00:00" of the instant in UTC; the fraction of a second is dropped.
std::string ISOSeconds(std::chrono::system_clock::time_point t);

}  // namespace acquisition::pyv
