// The pure logic of a simulated on-load tap changer of a diagram transformer: its settings from
// the node's "tap_changer" object, the LV voltage a tap yields, the voltage regulator's decision
// on each tick and the routing of a raise or lower request to the control that carries it out.
// No input or output, no locks, never blocks; a Regulator belongs to one caller at a time.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "pyjson/value.h"

namespace runtime::tapchanger {

struct Settings {
  int64_t min_tap = 1;
  int64_t max_tap = 17;
  int64_t nominal_tap = 9;
  bool enabled = false;        // the simulated regulator is switched on
  double target_kv = 11;       // LV set point
  double bandwidth_pct = 1.5;  // dead band either side, percent of the target
  double delay_s = 30;         // time out of band before a step
  double step_pct = 1.25;      // ratio change per tap, percent
  double hv_rated_kv = 132;
  double lv_rated_kv = 11;
  double source_kv = 132;  // simulated voltage on the HV side

  // LV/HV at the tap; 0 when the rated HV voltage is not positive.
  double Ratio(int64_t tap) const;
  // The simulated LV voltage in kV, rounded to four decimals (halves away from zero).
  double LVVoltage(int64_t tap) const;
  // The tap forced into [min_tap, max_tap]; min_tap wins when the range is empty.
  int64_t Clamp(int64_t tap) const;
  // The tap after the action ("raise" +1, "lower" -1) and whether that step is allowed; any
  // other action gives (tap, false). The next tap is given even when not allowed.
  std::pair<int64_t, bool> Next(int64_t tap, std::string_view action) const;
};

// The value of key when it is a JSON integer that fits 64 bits or a float; otherwise (object or
// key missing, any other type) the fallback.
double Number(const pyjson::Object* object, std::string_view key, double fallback);

// The settings of a "tap_changer" object (null: every default). The tap numbers sit in the
// object itself, truncated toward zero; the rest in its "avr" object.
Settings Read(const pyjson::Object* tap_changer);

// (IED id, reference) of a control or signal.
struct Binding {
  std::string ied_id;
  std::string ref;
  bool Set() const { return !ied_id.empty() && !ref.empty(); }
};

// How a tap changer is commanded: mode "step" (one BSC or ISC control), "spc_pair" (two SPC
// controls) or "none"; step_cdc is the step control's class, filled in before routing.
struct Commands {
  std::string mode;
  Binding step;
  Binding raise;
  Binding lower;
  std::string step_cdc;
};

struct Decision {
  std::string action;  // "raise" or "lower" when a step is due now
  std::string event;   // a one-off event when something changed
  std::string state;   // "manual", "no_position", "in_band", "timing" or "at_limit"
  double deviation_pct = 0;
  double remaining_s = 0;
};

// The regulator of one tap changer; a default-made one is fresh.
class Regulator {
 public:
  // One decision at `now` (seconds on the caller's clock) for the tap (meaningful only when
  // known) and LV voltage, in Auto or not.
  Decision Step(const Settings& s, double now, int64_t tap, bool known, double lv, bool auto_mode);
  // The timed direction while a delay runs, else empty.
  std::string Direction() const { return timing_ ? direction_ : std::string(); }

 private:
  Decision Settle(const std::string& state, const std::string& event, bool needs_previous);

  bool timing_ = false;
  std::string direction_;
  double since_ = 0;
  std::string last_;
};

// A refused raise or lower; what() is the user's message.
class RouteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Routed {
  bool typed = false;  // a typed control (mode "step"); else a single command (mode "spc_pair")
  Binding binding;
  pyjson::Value value;
  int64_t next_tap = 0;  // tap +/- 1 of the position given, known or not
};

// Where a "raise" or "lower" goes. Throws RouteError.
Routed Route(const Settings& s, const Commands& commands, std::string_view action, int64_t tap,
             bool known);

}  // namespace runtime::tapchanger
