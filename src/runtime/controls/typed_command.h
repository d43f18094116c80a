// Typed controls of the simulated IEDs as the runtime commands them: the request of a typed
// select or operate, the answer of a select, and the small rules with which point panels and
// tap changers find a control object and check a value before they send it. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pyjson/value.h"
#include "typedcmd/typedcmd.h"

namespace runtime {

// A typed select or operate of one control of a running simulated IED.
struct TypedCommand {
  std::string ied_id;
  std::string ref;
  pyjson::Value value;  // null when not given
  typedcmd::Options options;
};

struct SelectResult {
  std::string model;       // the model name of the control
  int64_t expires_ms = 0;  // the device's selection window, 0 when none
};

// The entry of the IED's "controls" whose "ref" is ref, else its SCL typed control with that
// "ref" (through the import's cache; a cache failure counts as none), else nullptr.
pyjson::ObjectPtr TypedControlOf(const pyjson::Object& ied, std::string_view ref);
// The first object of the list whose "ref" is ref; nullptr when none.
pyjson::ObjectPtr ControlByRef(const pyjson::List& controls, std::string_view ref);
// "status-only" .. "sbo-enhanced" for a "model" of 0 to 4 (integer or whole float); "" else.
std::string ControlModelName(const pyjson::Object& control);
// The name of a model number, "status-only" for any number outside 1..4.
std::string ModelName(int64_t model);

// The keys of the control's "labels" object in order.
std::vector<std::string> EnumLabels(const pyjson::Object& control);
// The number under key when it is an integer or float (never a Boolean).
std::optional<double> Bound(const pyjson::Object& control, std::string_view key);
// " from <min>", " up to <max>", " in steps of <step>" for the bounds that exist.
std::string RangeWords(const pyjson::Object& control);
// Throws the "validation" refusal of a number outside the bounds or between two steps.
void InRange(const pyjson::Object& control, std::string_view subject, double x);
// The value to send for the control by its class; throws a "validation" refusal that begins
// with the subject.
pyjson::Value TypedValue(const pyjson::Object& control, const pyjson::Value& value,
                         std::string_view subject);
// The shortest text that reads back as x, in exponent form ("1e+06", "1e-05") when the decimal
// exponent is below -4 or is 6 or more.
std::string GeneralNumber(double x);

}  // namespace runtime
