// One data attribute of an IED model as the runtime and the signal simulation see it, and the
// pure rules of signal values: the check of a value against the attribute's kind, the quality
// and time-stamp companions of a sample, the automatic sources (generators and CSV traces) and
// the noise generator. Refusals are kind-1 apperr::Error with fixed sentences unless a function
// says otherwise. Every function is pure and safe from any thread while nobody changes its
// arguments.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pyjson/value.h"

namespace runtime::signal {

// One choice of an enumerated attribute.
struct EnumChoice {
  std::string label;
  int64_t ord = 0;
  bool operator==(const EnumChoice&) const = default;
};

// The texts and choices are views: into the IED model a signal comes from (which keeps them, so
// that a station of millions of signals holds each reference once, in its signal table), or
// into what `keep` holds. A copy that may outlive its model carries the model in `keep`.
struct Signal {
  std::string_view ref;
  std::string_view kind;  // the value kind of the attribute
  std::string_view fc;    // the functional constraint
  bool writable = false;
  std::string_view quality_ref;    // the companion quality attribute; empty when there is none
  std::string_view timestamp_ref;  // the companion time-stamp attribute; empty when there is none
  std::span<const EnumChoice> enums;
  std::shared_ptr<const void> keep;

  // A signal that owns copies of its texts and choices (for signals made outside a model).
  static Signal Owning(std::string_view ref, std::string_view kind, std::string_view fc,
                       bool writable = false, std::string_view quality_ref = {},
                       std::string_view timestamp_ref = {}, std::vector<EnumChoice> enums = {});
  // The same signal holding what it views through owner.
  Signal KeptBy(std::shared_ptr<const void> owner) const {
    Signal out = *this;
    out.keep = std::move(owner);
    return out;
  }
};

// ---- Value rules and sample companions ----

// The value in the form to store when it fits the kind: scl::value's kind checks, except that
// a text kind whose byte limit behind "String" is no decimal integer is refused with the
// integer parser's "invalid literal for int() with base 10: '...'".
pyjson::Value Validate(std::string_view kind, const pyjson::Value& value);

// One attribute write of a sample; ref views the reference of the signal it writes.
struct Update {
  std::string_view ref;
  pyjson::Value value;
};

// The reference's signal and true, or anything and false. Must stay valid during the call.
using Lookup = std::function<std::pair<const Signal&, bool>(std::string_view ref)>;

// The quality and time-stamp attributes that go with a signal: null when there is none, else
// the signal the lookup gave (so valid as long as what the lookup read from).
struct Companions {
  const Signal* q = nullptr;
  const Signal* t = nullptr;
  bool t_first = false;  // the time stamp was found before the quality
  // The companions in the order they were found, then nulls.
  std::array<const Signal*, 2> InOrder() const;
  // The companions' references in that order.
  std::vector<std::string> Refs() const;
};

// The nearest parent data object (never the bare logical node) with a ".q" of kind Quality
// and a ".t" of kind Timestamp of the signal's own functional constraint.
Companions FindCompanions(const Lookup& lookup, const Signal& signal);

// The writes of one sample: the checked value, then the quality (when one is given: not null)
// and the time stamp where the signal has those companions. Enumerations must name a choice,
// VisString texts must be printable ASCII. A companion itself gets no companions. The first
// form finds the companions through the lookup; the second takes them as found before.
struct Sample {
  std::vector<Update> updates;
  Companions related;
};
Sample MakeSample(const Lookup& lookup, const pyjson::Value& value, int64_t time_ms,
                  const pyjson::Value& quality, const Signal& signal);
Sample MakeSample(const Companions& related, const pyjson::Value& value, int64_t time_ms,
                  const pyjson::Value& quality, const Signal& signal);

// ---- Automatic sources ----

// The normalised description of a source for the signal ({mode, offset, amplitude, period, seed,
// overridden false}, or the normalised trace for "csv"). The conversion rules' type failures
// pass through as runtime::pyval::ConvError; every other refusal is a kind-1 apperr::Error.
pyjson::ObjectPtr ValidateSource(const pyjson::Value& spec, const Signal& signal);

// The source's value at the run's elapsed time (seconds): a float for the generators, what
// TraceValue gives for "csv". Throws "Unknown generator <mode>" (kind 1) and passes the
// conversion failures of a stored description through as ConvError.
pyjson::Value ValueAt(const pyjson::Object& spec, double elapsed);

// The source description without "csv_text" and "points", its values shared.
pyjson::ObjectPtr Summary(const pyjson::Object& spec);

// a modulo b with the sign of b (floored division).
double FlooredMod(double a, double b);

// The published MT19937 Mersenne Twister, seeded by an array of 32-bit words as the reference
// code's init_by_array does, with its 53-bit draw in [0, 1).
class Mt19937 {
 public:
  // Seeded from |seed| cut into 32-bit words from the least significant up (at least one).
  explicit Mt19937(const pyjson::BigInt& seed);
  explicit Mt19937(const std::vector<uint32_t>& key);
  uint32_t Next();
  double Random();

 private:
  std::array<uint32_t, 624> mt_{};
  int index_ = 624;
};

// ---- CSV traces ----

// The header and data rows of a trace text, by the trace format's reader.
struct Rows {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};
Rows ReadRows(const pyjson::Value& text);

// The normalised trace description of a "csv" source for the signal.
pyjson::ObjectPtr ValidateTrace(const pyjson::Object& spec, const Signal& signal);

// The trace's value t seconds after its source started: held or interpolated between the
// stored points, restarting after the duration when it repeats. A description without points is
// refused with "CSV is empty or malformed" (kind 1).
pyjson::Value TraceValue(const pyjson::Object& spec, double t);

}  // namespace runtime::signal
