/*
 * Turns the blocks of a project into watch entries and judges worker reports against them.
 * WatchList derives the rates each block should show, NativeStream reduces an entry to what the
 * worker needs, and Assess compares a report with the entry and the earlier counters. Beneath them
 * lies number arithmetic in the Python manner: integers stay exact at any size and division rounds
 * down. Nothing here keeps state between calls, so the caller supplies the previous counters.
 */
#include "acquisition/svdom/svdom.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include <boost/multiprecision/cpp_int.hpp>

#include "acquisition/pyv/pyv.h"
#include "project/pyval/pyval.h"
#include "pycompat/pycompat.h"

namespace acquisition::svdom {

namespace {

using pyjson::BigInt;
using Rational = boost::multiprecision::cpp_rational;

// A share of the expected rate: at 4000 samples per second, up to 80 off is accepted.
constexpr double kTolerance = 0.02;
constexpr int64_t kNineTwoLEDataSize = 64;  // eight channels of a 4-byte value and quality

// Exact view of integers and booleans. A float gives nullopt even when whole, so that a mixed pair
// falls through to float arithmetic.
std::optional<BigInt> IntView(const Value& v) {
  if (const int64_t* i = v.GetInt()) return BigInt(*i);
  if (const BigInt* b = v.GetBigInt()) return *b;
  if (const bool* b = v.GetBool()) return BigInt(*b ? 1 : 0);
  return std::nullopt;
}

std::optional<double> FloatView(const Value& v) {
  if (const double* f = v.GetFloat()) return *f;
  if (const int64_t* i = v.GetInt()) return static_cast<double>(*i);
  if (const BigInt* b = v.GetBigInt()) return pycompat::BigToDouble(*b);
  if (const bool* b = v.GetBool()) return *b ? 1.0 : 0.0;
  return std::nullopt;
}

// Quotient rounded towards negative infinity, remainder with the divisor's sign.
std::pair<BigInt, BigInt> FloorDivMod(const BigInt& a, const BigInt& b) {
  BigInt q = a / b;  // truncated
  BigInt r = a - q * b;
  // Truncation gives -3 and -1 for -7 by 2; as the signs of remainder and divisor differ, this
  // becomes -4 and 1.
  if (r != 0 && ((r < 0) != (b < 0))) {
    r += b;
    q -= 1;
  }
  return {q, r};
}

// For -7.5 by 2.0, fmod gives -1.5 and the quotient is -3, corrected to 0.5 and -4. The divisor
// must not be zero, which DivMod checks.
std::pair<double, double> FloatDivMod(double a, double b) {
  double r = std::fmod(a, b);
  double q = (a - r) / b;
  if (r != 0) {
    if ((b < 0) != (r < 0)) {
      r += b;
      q -= 1.0;
    }
  } else {
    r = std::copysign(0.0, b);
  }
  if (q != 0) {
    // The division may have rounded q slightly off a whole number, so it is snapped to the nearest
    // one.
    const double floored = std::floor(q);
    q = q - floored > 0.5 ? floored + 1.0 : floored;
  } else {
    q = std::copysign(0.0, a / b);
  }
  return {q, r};
}

enum class Part { kQuotient, kRemainder };

// Stays in exact integers when both sides allow it, otherwise uses doubles. A zero divisor or a
// value that is no number gives nullopt.
std::optional<Value> DivMod(const Value& a, const Value& b, Part part) {
  auto ia = IntView(a), ib = IntView(b);
  if (ia && ib) {
    if (*ib == 0) return std::nullopt;
    auto [q, r] = FloorDivMod(*ia, *ib);
    return Value::FromBigInt(part == Part::kQuotient ? q : r);
  }
  auto fa = FloatView(a), fb = FloatView(b);
  if (fa && fb) {
    if (*fb == 0.0) return std::nullopt;
    auto [q, r] = FloatDivMod(*fa, *fb);
    return Value(part == Part::kQuotient ? q : r);
  }
  return std::nullopt;
}

// The exact value of a finite double.
Rational ExactRational(double d) {
  int exp = 0;
  const double mant = std::frexp(d, &exp);
  // 53 bits of the significand as an integer, then scaled by the remaining power of two.
  const auto m = static_cast<int64_t>(std::ldexp(mant, 53));
  exp -= 53;
  Rational r{BigInt(m)};
  if (exp > 0) {
    r *= Rational(BigInt(1) << exp);
  } else if (exp < 0) {
    r /= Rational(BigInt(1) << -exp);
  }
  return r;
}

// Whether the nearest float of q (ties to even) lies above the float limit.
bool NearestAbove(const Rational& q, double limit) {
  const double next = std::nextafter(limit, INFINITY);
  // A quotient rounds to a double above limit once it passes the midpoint to the next double, so
  // the test needs no conversion of q.
  const Rational mid = (ExactRational(limit) + ExactRational(next)) / 2;
  if (q != mid) return q > mid;
  return (std::bit_cast<uint64_t>(next) & 1) == 0;  // the tie goes to the even neighbour
}

bool Is(const Value& v, std::string_view text) { return pyv::Equal(v, Value(text)); }

}  // namespace

std::optional<Value> Mul(const Value& a, const Value& b) {
  auto ia = IntView(a), ib = IntView(b);
  if (ia && ib) return Value::FromBigInt(*ia * *ib);
  auto fa = FloatView(a), fb = FloatView(b);
  if (fa && fb) return Value(*fa * *fb);
  return std::nullopt;
}

std::optional<Value> Mod(const Value& a, const Value& b) { return DivMod(a, b, Part::kRemainder); }

std::optional<Value> FloorDiv(const Value& a, const Value& b) {
  return DivMod(a, b, Part::kQuotient);
}

std::optional<int> Compare(const Value& a, const Value& b) {
  return pycompat::NumberCompare(a, b);
}

Value OrZero(const Value& v) { return pyv::Truthy(v) ? v : Value(0); }

bool BeyondTolerance(const Value& measured, const Value& expected) {
  auto im = IntView(measured), ie = IntView(expected);
  if (im && ie) {
    if (*ie == 0) return false;
    BigInt diff = *im - *ie;
    if (diff < 0) diff = -diff;
    // 4080 against 4000 gives 80/4000, whose nearest double is the limit itself, so it is
    // accepted; 4081 is not.
    return NearestAbove(Rational(diff, *ie), kTolerance);
  }
  auto fm = FloatView(measured), fe = FloatView(expected);
  if (fm && fe) return std::fabs(*fm - *fe) / *fe > kTolerance;
  return false;
}

// With smp_mod 0 the rate counts samples per cycle, so 80 at 50 Hz gives 4000; with 1 it is taken
// as it stands. Other modes give null, which turns off the rate check in Assess.
Value ExpectedRate(const Object& block, const Value& nominal_hz) {
  const Value mod = pyv::GetOr(&block, "smp_mod");
  const Value rate = pyv::GetOr(&block, "smp_rate");
  if (pyv::Equal(mod, 0)) return Mul(rate, nominal_hz).value_or(Value());
  if (pyv::Equal(mod, 1)) return rate;
  return Value();
}

Value SamplesPerCycle(const Object& block, const Value& nominal_hz) {
  const Value mod = pyv::GetOr(&block, "smp_mod");
  const Value rate = pyv::GetOr(&block, "smp_rate");
  if (pyv::Equal(mod, 0)) return rate;
  if (pyv::Equal(mod, 1)) {
    // Only a whole number of samples counts: 4800 at 60 Hz gives 80, while 4000 at 60 Hz leaves 40
    // over and gives 0, which NativeStream turns into the raw layout.
    auto rest = Mod(rate, nominal_hz);
    if (rest && pyv::Equal(*rest, 0)) {
      if (auto q = FloorDiv(rate, nominal_hz)) return *q;
    }
  }
  return Value(0);
}

// IEDs with the role off and entries that are not objects are skipped. Places go in project order,
// and blocks after the first kMaxWatches land in not_supervised.
Watches WatchList(const List& ieds, const Value& nominal_hz) {
  Watches out{pyjson::NewList(), pyjson::NewList()};
  for (const Value& iv : ieds) {
    const Object* ied = iv.GetObject();
    if (ied == nullptr || Is(pyv::GetOr(ied, "role"), "off")) continue;
    const ObjectPtr sv = pyv::GetObj(ied, "sv");
    for (const Value& bv : pyv::GetList(sv, "publishes")) {
      const Object* block = bv.GetObject();
      if (block == nullptr) continue;
      // The derived members go on a copy, so the project's own block stays as stored.
      auto watch = project::pyval::CopyShallow(*block);
      const Value expected = ExpectedRate(*block, nominal_hz);
      watch->Set("key", pyv::GetOr(block, "svcb_ref"));
      watch->Set("publisher", pyv::GetOr(ied, "name"));
      watch->Set("expected_rate", expected);
      watch->Set("per_cycle", SamplesPerCycle(*block, nominal_hz));
      watch->Set("wrap", pyv::Truthy(expected) ? expected : Value(0));
      watch->Set("state", "stopped");
      watch->Set("problems", pyjson::NewList());
      (out.watched->size() < kMaxWatches ? out.watched : out.not_supervised)
          ->push_back(std::move(watch));
    }
  }
  return out;
}

// A block's channel names or factors as the worker reads them: a block stored without them
// (a hand-made or older project) sends the worker's own default, the empty list, since a null
// there would make the worker refuse every stream of the run, not just this one.
static Value ListOrEmpty(const Object& watch, std::string_view key) {
  Value v = pyv::GetOr(&watch, key);
  if (v.IsNull()) return Value(pyjson::NewList());
  return v;
}

ObjectPtr NativeStream(const Object& watch) {
  // A per_cycle that is not a number gives no order here and so the raw layout, as zero does.
  const auto per_cycle_order = Compare(pyv::GetOr(&watch, "per_cycle"), 0);
  const bool full = Is(pyv::GetOr(&watch, "layout"), "9-2LE") && per_cycle_order &&
                    *per_cycle_order > 0;
  return pyv::O({"key", pyv::GetOr(&watch, "key"),
                 "app_id", pyv::GetOr(&watch, "app_id"),
                 "mac", pyv::GetOr(&watch, "mac"),
                 "layout", full ? "9-2LE" : "raw",
                 "per_cycle", pyv::GetOr(&watch, "per_cycle"),
                 "wrap", pyv::GetOr(&watch, "wrap"),
                 "channels", full ? ListOrEmpty(watch, "channels") : Value(pyjson::NewList()),
                 "scale", full ? ListOrEmpty(watch, "scale") : Value(pyjson::NewList())});
}

ObjectPtr Assess(const Object& watch, const Object& report, const Object* previous) {
  Value state = pyv::GetOr(&report, "state", "waiting");
  auto problems = pyjson::NewList();
  // A report with no asdus has nothing to compare, so its state stands without problems.
  if (pyv::Truthy(pyv::GetOr(&report, "asdus"))) {
    if (!pyv::Equal(pyv::GetOr(&report, "conf_rev"), pyv::GetOr(&watch, "conf_rev"))) {
      problems->push_back("conf_rev_mismatch");
    }
    const Value data_size = pyv::GetOr(&report, "data_size");
    if (Is(pyv::GetOr(&watch, "layout"), "9-2LE") && !data_size.IsNull() &&
        !pyv::Equal(data_size, kNineTwoLEDataSize)) {
      problems->push_back("dataset_mismatch");
    }
    const Value expected = pyv::GetOr(&watch, "expected_rate");
    const Value rate = OrZero(pyv::GetOr(&report, "rate"));
    // The rate is judged only while receiving, and a rate of zero or none is not called a
    // mismatch.
    if (Is(state, "receiving") && pyv::Truthy(expected) && pyv::Truthy(rate) &&
        BeyondTolerance(rate, expected)) {
      problems->push_back("rate_mismatch");
    }
    if (const Value* synch = report.Find("smp_synch"); synch && pyv::Equal(*synch, 0)) {
      problems->push_back("not_synchronised");
    }
    // Only a rise since the previous report counts: lost going from 0 to 3 is a problem, and 3
    // again clears it.
    auto rose = [&](std::string_view key) {
      auto order = Compare(OrZero(pyv::GetOr(&report, key)), OrZero(pyv::GetOr(previous, key)));
      return order && *order > 0;
    };
    if (rose("lost")) problems->push_back("sample_loss");
    if (rose("invalid_quality")) problems->push_back("invalid_quality");
    if (pyv::Truthy(pyv::GetOr(&report, "simulate"))) problems->push_back("simulation");
    // Only receiving turns into problem; another state keeps its name and carries the problems
    // beside it.
    if (Is(state, "receiving") && !problems->empty()) state = "problem";
  }
  return pyv::O({"state", state, "problems", problems});
}

}  // namespace acquisition::svdom
