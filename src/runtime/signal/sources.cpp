/*
 * Checks source specs and turns them into signal values over time. ValidateSource fills in
 * defaults and refuses bad parameters, and ValueAt computes a value from a spec and an elapsed
 * time. Mode "csv" leaves both paths early for the trace functions, which look values up in a list
 * of points. Nothing is remembered between readings: noise builds a new generator from the seed
 * and the time, so the same moment reads the same value again.
 */
#include <algorithm>
#include <cmath>
#include <string>

#include "apperr/error.h"
#include "project/csvtrace/csvtrace.h"
#include "runtime/pyval/pyval.h"
#include "runtime/signal/signal.h"

namespace runtime::signal {
namespace {

using pyjson::BigInt;
using pyjson::Value;

[[noreturn]] void Refuse(std::string message) { throw apperr::ValueError(std::move(message)); }

constexpr std::string_view kModes[] = {"constant", "ramp", "sine", "step",
                                       "noise",    "manual", "csv"};

// Hands back a reference, so the fallback must outlive the result; callers pass static Values. A
// key that is present but null counts as given.
const Value& FieldOr(const pyjson::Object& o, std::string_view key, const Value& fallback) {
  const Value* v = o.Find(key);
  return v ? *v : fallback;
}

BigInt ToBig(const Value& v) {
  if (const int64_t* i = v.GetInt()) return BigInt(*i);
  if (const BigInt* b = v.GetBigInt()) return *b;
  return BigInt(0);
}

// A conversion of a user-given parameter: a value failure becomes the kind-1 refusal with the
// conversion's text; a type failure passes through as it is.
template <typename F>
auto Param(F convert) {
  try {
    return convert();
  } catch (const pyval::ConvError& e) {
    if (e.Type()) throw;
    Refuse(e.Message());
  }
}

}  // namespace

// The result takes the sign of b, unlike fmod: for -1 and 10, fmod gives -1, the signs differ, and
// adding 10 gives 9.
double FlooredMod(double a, double b) {
  double r = std::fmod(a, b);
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// Splits the seed's magnitude into 32-bit words, lowest first, so 5 and -5 start the same sequence
// and 2^32 becomes {0, 1}.
Mt19937::Mt19937(const BigInt& seed) : Mt19937([&] {
  std::vector<uint32_t> key;
  BigInt rest = seed < 0 ? BigInt(-seed) : seed;
  while (rest != 0) {
    key.push_back(static_cast<uint32_t>(rest & 0xFFFFFFFFu));
    rest >>= 32;
  }
  // Seed 0 yields no words, but the seeding loop reads key[0] in its first round.
  if (key.empty()) key.push_back(0);
  return key;
}()) {}

Mt19937::Mt19937(const std::vector<uint32_t>& key) {
  mt_[0] = 19650218u;
  for (uint32_t i = 1; i < 624; i++) {
    mt_[i] = 1812433253u * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + i;
  }
  const uint32_t length = static_cast<uint32_t>(key.size());
  uint32_t i = 1, j = 0;
  for (uint32_t k = std::max<uint32_t>(624, length); k > 0; k--) {
    mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1664525u)) + key[j] + j;
    i++;
    j++;
    // Each round reads mt_[i - 1], so i wraps to 1 rather than 0, and mt_[0] takes the last word
    // to keep the chain unbroken.
    if (i >= 624) {
      mt_[0] = mt_[623];
      i = 1;
    }
    if (j >= length) j = 0;
  }
  for (uint32_t k = 623; k > 0; k--) {
    mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1566083941u)) - i;
    i++;
    if (i >= 624) {
      mt_[0] = mt_[623];
      i = 1;
    }
  }
  mt_[0] = 0x80000000u;
  index_ = 624;
}

uint32_t Mt19937::Next() {
  constexpr uint32_t kUpper = 0x80000000u, kLower = 0x7FFFFFFFu, kMatrix = 0x9908b0dfu;
  if (index_ >= 624) {
    // Updates the words in place, in ascending order: from k = 227 on, (k + 397) % 624 points to
    // words this loop has already replaced, and the sequence depends on that.
    for (int k = 0; k < 624; k++) {
      uint32_t y = (mt_[k] & kUpper) | (mt_[(k + 1) % 624] & kLower);
      mt_[k] = mt_[(k + 397) % 624] ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
    }
    index_ = 0;
  }
  uint32_t y = mt_[index_++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

double Mt19937::Random() {
  // The first draw gives the high 27 bits and the second the low 26; together they form a 53-bit
  // integer, divided by 2^53, so the result is at least 0 and below 1.
  const uint32_t a = Next() >> 5, b = Next() >> 6;
  return (a * 67108864.0 + b) / 9007199254740992.0;
}

pyjson::ObjectPtr ValidateSource(const Value& spec, const Signal& signal) {
  if (signal.fc != "MX" || !(signal.kind.starts_with("FLOAT") || signal.kind.starts_with("INT"))) {
    Refuse("Automatic sources require numeric MX measurements");
  }
  const pyjson::Object* o = spec.GetObject();
  const Value* mode_value = o ? o->Find("mode") : nullptr;
  const std::string* mode = mode_value ? mode_value->GetString() : nullptr;
  if (mode == nullptr ||
      std::find(std::begin(kModes), std::end(kModes), *mode) == std::end(kModes)) {
    Refuse("Unsupported source mode");
  }
  if (*mode == "csv") return ValidateTrace(*o, signal);
  static const Value kZero(0), kOne(1), kTen(10);
  const double offset = Param([&] { return pyval::ToFloat(FieldOr(*o, "offset", kZero)); });
  const double amplitude = Param([&] { return pyval::ToFloat(FieldOr(*o, "amplitude", kOne)); });
  const double period = Param([&] { return pyval::ToFloat(FieldOr(*o, "period", kTen)); });
  Value seed = Param([&] { return pyval::ToInt(FieldOr(*o, "seed", kOne)); });
  auto out = pyjson::NewObjectSize(6);
  out->Set("mode", *mode)
      .Set("offset", offset)
      .Set("amplitude", amplitude)
      .Set("period", period)
      .Set("seed", std::move(seed))
      .Set("overridden", false);
  // Must precede the period check: NaN < 0.1 is false, so a NaN period would get past it.
  if (!std::isfinite(offset) || !std::isfinite(amplitude) || !std::isfinite(period)) {
    Refuse("Source parameters must be finite numbers");
  }
  if (period < 0.1) Refuse("Source period must be at least 0.1 seconds");
  return out;
}

Value ValueAt(const pyjson::Object& spec, double elapsed) {
  double start = 0;
  if (const Value* s = spec.Find("start_elapsed")) start = pyval::Float(*s).first;
  double t = std::max(0.0, elapsed - start);
  if (t == 0) t = 0;  // +0
  static const Value kConstant("constant");
  const Value& mode = FieldOr(spec, "mode", kConstant);
  const std::string* name = mode.GetString();
  if (name && *name == "csv") return TraceValue(spec, t);
  auto number = [&](std::string_view key, double fallback) {
    const Value* v = spec.Find(key);
    return v ? pyval::ToFloat(*v) : fallback;
  };
  const double offset = number("offset", 0);
  const double amplitude = number("amplitude", 1);
  const double period = number("period", 10);
  const double p = std::max(0.1, period);
  const double m = FlooredMod(t, p);
  if (name == nullptr) Refuse("Unknown generator " + pyval::Repr(mode));
  if (*name == "constant") return offset;
  // With amplitude 4, offset 1 and period 10, t = 12.5 gives m = 2.5 and 4 * 0.25 + 1 = 2.
  if (*name == "ramp") return amplitude * (m / p) + offset;
  if (*name == "sine") return std::sin((t * 6.283185307179586) / p) * amplitude + offset;
  if (*name == "step") return m >= 0.5 * p ? amplitude + offset : offset + 0;
  if (*name == "noise") {
    static const Value kOne(1);
    const BigInt seed = ToBig(pyval::ToInt(FieldOr(spec, "seed", kOne)));
    // Counts tenths of a second, so readings within one tenth share a generator seed and therefore
    // a value.
    const BigInt k = ToBig(pyval::ToInt(Value(t * 10)));
    const double r = Mt19937(seed + k).Random();
    return offset + (-amplitude + (amplitude - (-amplitude)) * r);
  }
  Refuse("Unknown generator " + pyval::Repr(mode));
}

// The result cannot drive a trace: without "points", TraceValue refuses it.
pyjson::ObjectPtr Summary(const pyjson::Object& spec) {
  auto out = pyjson::NewObjectSize(spec.Len());
  for (const auto& e : spec.entries()) {
    if (e.key == "csv_text" || e.key == "points") continue;
    out->Set(e.key, e.value);
  }
  return out;
}

Rows ReadRows(const Value& text) {
  project::csvtrace::Rows rows = project::csvtrace::ReadRows(text);
  return {std::move(rows.header), std::move(rows.rows)};
}

pyjson::ObjectPtr ValidateTrace(const pyjson::Object& spec, const Signal& signal) {
  // The trace format reads only the signal's kind.
  pyjson::Object kind;
  kind.Set("kind", signal.kind);
  return project::csvtrace::ValidateTrace(kind, spec);
}

Value TraceValue(const pyjson::Object& spec, double t) {
  const Value* repeat = spec.Find("repeat");
  if (repeat && repeat->IsBool() && repeat->AsBool()) {
    const Value* duration = spec.Find("duration");
    const double d = duration ? pyval::Float(*duration).first : 0;
    if (d > 0) t = FlooredMod(t, d);
  }
  const Value* points_value = spec.Find("points");
  const pyjson::List* points = points_value ? points_value->GetList() : nullptr;
  if (points == nullptr || points->empty()) Refuse("CSV is empty or malformed");
  // Checks a point only when it is read, so a malformed one that the search does not touch goes
  // unnoticed.
  auto point = [&](size_t i) -> const pyjson::List& {
    const pyjson::List* p = (*points)[i].GetList();
    if (p == nullptr || p->size() < 2) Refuse("CSV is empty or malformed");
    return *p;
  };
  auto time_of = [&](size_t i) { return pyval::Float(point(i)[0]).first; };
  // The number of points whose time is not above t.
  size_t lo = 0, hi = points->size();
  // With times in ascending order, points before lo are not above t and points from hi on are. For
  // times 0, 5, 10 and t = 7, lo goes 0, 2 and hi 3, 2, so index becomes 1.
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (t < time_of(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  const size_t index = lo == 0 ? 0 : lo - 1;
  const Value* interpolation = spec.Find("interpolation");
  const bool hold = interpolation && interpolation->IsString() && interpolation->AsString() == "hold";
  // Gives the stored value unchanged, with its own type. The last point has no successor to
  // interpolate towards, so it holds from then on.
  if (hold || index + 1 == points->size()) return point(index)[1];
  const double ta = time_of(index), tb = time_of(index + 1);
  const double va = pyval::Float(point(index)[1]).first, vb = pyval::Float(point(index + 1)[1]).first;
  // Between (5, 10) and (10, 20), t = 7 gives 10 + 10 * 0.4 = 14. The lower bound of 0 keeps a t
  // before the first point at that point's value instead of extrapolating backwards.
  return va + (vb - va) * std::max(0.0, (t - ta) / (tb - ta));
}

}  // namespace runtime::signal
