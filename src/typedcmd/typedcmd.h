// What every typed IEC 61850 control command shares: the description of one controllable
// object, the command options chosen by the user, the conversion of a typed value into the kind
// and value the control worker puts on the wire, the reading of the worker's reply, and the
// message for a selection that ran out locally.
//
// Pure functions, no state: callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "pyjson/value.h"

namespace typedcmd {

using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

// The names the engine shows for control models 0 to 4.
inline constexpr std::array<std::string_view, 5> kModelNames = {
    "status-only", "direct-normal", "sbo-normal", "direct-enhanced", "sbo-enhanced"};

// One controllable object. value_kind is "bool", "enum", "step", "float" or "int"; any other
// text means the object cannot be commanded.
struct Control {
  std::string ref;
  std::string cdc;
  std::string value_kind;
  ObjectPtr labels;          // label -> ordinal, tried in order (enumerations); may be null
  std::optional<Value> min;  // bounds count only when both are numbers
  std::optional<Value> max;
  int64_t model = 0;
  int64_t sbo_ms = 0;
};

// A standard control of an IED's "controls" list: always converted as "bool".
Control FromStandard(const Object& control);
// A typed control as the SCL import lists it.
Control FromExtended(const Object& control);

struct Options {
  bool test = false;
  bool interlock_check = false;
  bool synchro_check = false;
  int64_t or_cat = 0;    // callers send 0 as 3 (remote control)
  std::string or_ident;  // empty is sent as "Trevalinor"
};

// The request's "options" value (null: the defaults). Throws a kind-1 apperr::Error.
Options ParseOptions(const Value& value);
// The range rules of the originator; throws a kind-1 apperr::Error.
void Check(const Options& options);
// Sets or_ident, or_cat, interlock_check, synchro_check and test in the request; returns it.
Object& Fields(const Options& options, Object& request);

struct WireValue {
  std::string kind;  // "bool", "enum", "step", "float" or "int"
  Value value;
};
// The kind and value sent for a value typed by the user; current is the present value of the
// control's status (null when unknown). Throws a kind-1 apperr::Error with the user's message.
WireValue Wire(const Value& value, const Value& current, const Control& control);

// The error of a typed select, operate or cancel reply: none when "ok" is true, else a
// "conflict" error with the reply's text.
std::optional<apperr::Error> Outcome(const Object& result);
// The "conflict" error of a selection that ran out after span_ms.
apperr::Error SelectExpired(int64_t span_ms);

// The shortest decimal that reads back exactly, without exponent ("0", "0.5", "100000").
std::string PlainNumber(const Value& number);

}  // namespace typedcmd
