// The rules of Sampled Values supervision in live mode: which streams of the project are
// watched (at most 16), what each is expected to deliver, the stream description for the
// listener's `sv_start`, and the assessment of each `sv_rx` report into a state and problems.
// With them, the small number rules they need: integers of any size, floor division and modulo
// (for floats too), and exact comparison.
//
// Pure functions: callable from any thread; no argument is changed.
#pragma once

#include <optional>

#include "pyjson/value.h"

namespace acquisition::svdom {

using pyjson::List;
using pyjson::ListPtr;
using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

// At most this many streams are supervised.
inline constexpr size_t kMaxWatches = 16;

struct Watches {
  ListPtr watched;         // the first kMaxWatches watches
  ListPtr not_supervised;  // the rest, in order
};

// One watch per Sampled Values control block of every IED whose role is not "off", in order.
// nominal_hz is a JSON number (the project network's frequency).
Watches WatchList(const List& ieds, const Value& nominal_hz);
// The stream description of a watch for `sv_start`.
ObjectPtr NativeStream(const Object& watch);
// The assessment {state, problems} of one `sv_rx` report of the watch's stream; previous holds
// the `lost` and `invalid_quality` of the stream's previous report (null: none yet).
ObjectPtr Assess(const Object& watch, const Object& report, const Object* previous);

// Expected samples per second of a block, or null when it cannot be known.
Value ExpectedRate(const Object& block, const Value& nominal_hz);
// Samples per nominal cycle of a block, 0 when it cannot be known.
Value SamplesPerCycle(const Object& block, const Value& nominal_hz);

// The value when it is true by the truth rule, else the integer 0.
Value OrZero(const Value& v);
// Whether measured differs from expected by more than 2 % of expected (exactly 2 % does not).
bool BeyondTolerance(const Value& measured, const Value& expected);

// Number rules over JSON numbers (booleans count as 1 and 0); nullopt means "no result".
std::optional<Value> Mul(const Value& a, const Value& b);
std::optional<Value> Mod(const Value& a, const Value& b);
std::optional<Value> FloorDiv(const Value& a, const Value& b);
// -1, 0 or 1 by exact value; nullopt when either is NaN or no number.
std::optional<int> Compare(const Value& a, const Value& b);

}  // namespace acquisition::svdom
