/*
 * Simulates the control side of a tap changer. Read turns the diagram's object into Settings,
 * whose methods give the voltage and the limits for a tap. Regulator::Step is called once per tick
 * and compares the voltage with the target; it remembers the running delay and the last state
 * between calls, so the ticks of one regulator must come in time order. Route is independent of
 * that memory and turns a raise or lower into a control and the value to send.
 */
#include "runtime/tapchanger/tapchanger.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace runtime::tapchanger {

namespace {

// Absorbs rounding errors where the deviation meets the band edge and where the elapsed time meets
// the delay.
constexpr double kTolerance = 1e-9;

// Truncation toward zero that saturates instead of overflowing; NaN gives 0.
int64_t Truncate(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // The limits differ on purpose: 2^63 is one above the largest int64_t, while -2^63 still fits.
  // Casting a double outside the range would be undefined.
  if (v >= kLimit) return std::numeric_limits<int64_t>::max();
  if (v < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

double Number(const pyjson::Object* object, std::string_view key, double fallback) {
  if (!object) return fallback;
  const pyjson::Value* v = object->Find(key);
  if (!v) return fallback;
  if (const int64_t* i = v->GetInt()) return static_cast<double>(*i);
  if (const double* f = v->GetFloat()) return *f;
  return fallback;
}

Settings Read(const pyjson::Object* tc) {
  Settings s;
  s.min_tap = Truncate(Number(tc, "min_tap", 1));
  s.max_tap = Truncate(Number(tc, "max_tap", 17));
  s.nominal_tap = Truncate(Number(tc, "nominal_tap", 9));
  const pyjson::Value* avr_value = tc ? tc->Find("avr") : nullptr;
  const pyjson::Object* avr = avr_value ? avr_value->GetObject() : nullptr;
  if (avr) {
    const pyjson::Value* e = avr->Find("enabled");
    // Only a JSON true switches the regulator on; a number such as 1 leaves it off.
    s.enabled = e && e->IsBool() && e->AsBool();
  }
  s.target_kv = Number(avr, "target_kv", s.target_kv);
  s.bandwidth_pct = Number(avr, "bandwidth_pct", s.bandwidth_pct);
  s.delay_s = Number(avr, "delay_s", s.delay_s);
  s.step_pct = Number(avr, "step_pct", s.step_pct);
  s.hv_rated_kv = Number(avr, "hv_rated_kv", s.hv_rated_kv);
  s.lv_rated_kv = Number(avr, "lv_rated_kv", s.lv_rated_kv);
  s.source_kv = Number(avr, "source_kv", s.source_kv);
  return s;
}

// With the default settings, tap 11 is two steps above nominal: 1 + 2 * 1.25 / 100 = 1.025, times
// 11 / 132. LVVoltage then gives 11.275 kV.
double Settings::Ratio(int64_t tap) const {
  if (hv_rated_kv <= 0) return 0;
  const double q = lv_rated_kv / hv_rated_kv;
  return (1 + static_cast<double>(tap - nominal_tap) * step_pct / 100) * q;
}

double Settings::LVVoltage(int64_t tap) const {
  const double ratio = Ratio(tap);
  if (ratio == 0) return 0;
  return std::round(ratio * source_kv * 10000) / 10000;
}

int64_t Settings::Clamp(int64_t tap) const { return std::max(std::min(tap, max_tap), min_tap); }

std::pair<int64_t, bool> Settings::Next(int64_t tap, std::string_view action) const {
  if (action == "lower") return {tap - 1, min_tap < tap};
  if (action == "raise") return {tap + 1, tap < max_tap};
  return {tap, false};
}

// Enters a state other than timing and drops any running delay. The event is given only on the
// tick the state changes; needs_previous also silences it on a fresh regulator, so starting in
// band does not report a return to it.
Decision Regulator::Settle(const std::string& state, const std::string& event,
                           bool needs_previous) {
  timing_ = false;
  Decision d;
  d.state = state;
  if (last_ == state) return d;
  const bool had_previous = !last_.empty();
  last_ = state;
  if (!needs_previous || had_previous) d.event = event;
  return d;
}

Decision Regulator::Step(const Settings& s, double now, int64_t tap, bool known, double lv,
                         bool auto_mode) {
  if (!auto_mode) return Settle("manual", "manual", true);
  if (!known) return Settle("no_position", "no_position", false);
  // A target that is not positive counts as no deviation. For a target of 11 kV, 11.22 kV is 2
  // percent high, beyond the default 1.5, so a lower is needed.
  const double d = s.target_kv > 0 ? (lv - s.target_kv) / s.target_kv * 100 : 0;
  if (s.bandwidth_pct + kTolerance >= std::abs(d)) {
    Decision out = Settle("in_band", "back_in_band", true);
    out.deviation_pct = d;
    return out;
  }
  const std::string needed = d > 0 ? "lower" : "raise";
  const bool allowed = needed == "lower" ? s.min_tap < tap : tap < s.max_tap;
  if (!allowed) {
    Decision out = Settle("at_limit", needed == "raise" ? "at_max_tap" : "at_min_tap", false);
    out.deviation_pct = d;
    return out;
  }
  Decision out;
  out.state = "timing";
  out.deviation_pct = d;
  // The delay starts anew when the needed direction flips; otherwise since_ stays, so the time out
  // of band adds up over the ticks.
  if (!(timing_ && direction_ == needed)) {
    timing_ = true;
    direction_ = needed;
    since_ = now;
    out.event = "out_of_band";
  }
  const double elapsed = now - since_;
  last_ = "timing";
  if (elapsed >= s.delay_s - kTolerance) {
    // Timing goes on after a step, so each further step waits a full delay: with 30 s, leaving the
    // band at 100 gives steps at 130 and 160 if the voltage stays out. With no delay, "step"
    // replaces "out_of_band" on the first tick.
    since_ = now;
    out.action = direction_;
    out.event = "step";
    out.remaining_s = s.delay_s;
    return out;
  }
  out.remaining_s = std::max(0.0, s.delay_s - elapsed);
  return out;
}

Routed Route(const Settings& s, const Commands& c, std::string_view action, int64_t tap,
             bool known) {
  if (action != "raise" && action != "lower") {
    throw RouteError("Unknown tap action. Use raise or lower.");
  }
  const bool raise = action == "raise";
  auto [next, allowed] = s.Next(tap, action);
  // The limits can only refuse a request when the position is known; otherwise next is computed
  // from a meaningless tap.
  if (known && !allowed) {
    if (raise) {
      throw RouteError("The tap is already at the highest tap (" + std::to_string(s.max_tap) +
                       "), so it cannot be raised further.");
    }
    throw RouteError("The tap is already at the lowest tap (" + std::to_string(s.min_tap) +
                     "), so it cannot be lowered further.");
  }
  const bool complete = (c.mode == "step" && c.step.Set()) ||
                        (c.mode == "spc_pair" && c.raise.Set() && c.lower.Set());
  if (c.mode != "none" && !complete) {
    throw RouteError(
        "The raise/lower command is not complete yet. Choose its controls in the properties "
        "while the IEDs are stopped.");
  }
  if (c.mode == "none") {
    throw RouteError(
        "This transformer has no raise/lower command yet. Choose one in its properties while "
        "the IEDs are stopped.");
  }
  Routed r;
  r.next_tap = next;
  if (c.mode == "step") {
    r.typed = true;
    r.binding = c.step;
    // A BSC control takes a direction and works without a known position. An ISC control takes the
    // target tap, so a raise from 9 sends 10.
    if (c.step_cdc == "BSC") {
      r.value = raise ? "higher" : "lower";
    } else if (c.step_cdc == "ISC") {
      if (!known) {
        throw RouteError(
            "An ISC step command sends the new tap number, but the tap position is not known "
            "yet. Wait for the tap position, then try again.");
      }
      r.value = next;
    } else {
      throw RouteError(
          "The step command needs a BSC or ISC control. Choose it again in the properties.");
    }
    return r;
  }
  r.binding = raise ? c.raise : c.lower;
  // Both controls of the pair are sent true; the choice of binding carries the direction.
  r.value = true;
  return r;
}

}  // namespace runtime::tapchanger
