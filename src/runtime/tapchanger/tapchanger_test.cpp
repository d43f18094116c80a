/*
 * Exercises the tap changer at three levels: reading settings and turning taps into voltages, the
 * regulator's states and events, and the routing of a raise or lower to a control binding. A
 * Regulator keeps its state between Step calls, so the calls on one object form a timeline and
 * their order matters; a scenario that must start fresh takes an object of its own. The worked run
 * closes the loop by feeding the voltage of the tap just reached into the next Step.
 */
#include "runtime/tapchanger/tapchanger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/pyval/pyval.h"

namespace runtime::tapchanger {
namespace {

using pyjson::Value;
using runtime::pyval::Obj;

// A missing or wrongly typed entry falls back to its own default, a null object included. The text
// "3" is no tap number, and neither 1 nor "true" counts as a boolean.
TEST(TapChangerSettingsTest, DefaultsAndMistypedValues) {
  for (const pyjson::ObjectPtr& tc :
       {pyjson::ObjectPtr(), pyjson::NewObject(), Obj({"min_tap", "3", "avr", Obj({"enabled", 1})}),
        Obj({"avr", Obj({"enabled", "true", "delay_s", nullptr})}),
        Obj({"avr", pyjson::NewList()})}) {
    Settings s = Read(tc.get());
    EXPECT_EQ(s.min_tap, 1);
    EXPECT_EQ(s.max_tap, 17);
    EXPECT_EQ(s.nominal_tap, 9);
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.target_kv, 11);
    EXPECT_EQ(s.bandwidth_pct, 1.5);
    EXPECT_EQ(s.delay_s, 30);
    EXPECT_EQ(s.step_pct, 1.25);
    EXPECT_EQ(s.hv_rated_kv, 132);
    EXPECT_EQ(s.lv_rated_kv, 11);
    EXPECT_EQ(s.source_kv, 132);
  }
  // Fractions are cut toward zero, so 1.7 reads as 1 and -2.9 as -2. A boolean is no number, so
  // nominal_tap keeps its 9.
  Settings s = Read(Obj({"min_tap", 1.7, "max_tap", -2.9, "nominal_tap", true, "avr",
                         Obj({"enabled", true, "target_kv", 33, "source_kv", 140.5})})
                        .get());
  EXPECT_EQ(s.min_tap, 1);
  EXPECT_EQ(s.max_tap, -2);
  EXPECT_EQ(s.nominal_tap, 9);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.target_kv, 33);
  EXPECT_EQ(s.source_kv, 140.5);

  auto big = pyjson::NewObject();
  // 10^20 is beyond the 64-bit range (about 9.2 * 10^18), so Number gives the fallback 4, just as
  // for a missing key.
  big->Set("min_tap", Value::FromBigInt(pyjson::BigInt("100000000000000000000")));
  EXPECT_EQ(Number(big.get(), "min_tap", 4), 4);
  EXPECT_EQ(Number(big.get(), "gone", 4), 4);
}

TEST(TapChangerSettingsTest, VoltagesClampAndNext) {
  Settings s;
  struct Case {
    int64_t tap;
    double lv;
  };
  // Each tap away from 9 moves the voltage by 1.25 %: tap 10 gives 11 * 1.0125 = 11.1375 and tap 1
  // gives 11 * 0.9 = 9.9. Comparing doubles exactly relies on LVVoltage rounding to four decimals.
  for (const Case& c : {Case{9, 11.0}, Case{10, 11.1375}, Case{1, 9.9}, Case{17, 12.1}}) {
    EXPECT_EQ(s.LVVoltage(c.tap), c.lv) << c.tap;
  }
  Settings hv140;
  hv140.source_kv = 140;
  // 140 * 11 / 132 = 11.66667, rounded to 11.6667; two taps lower the factor 0.975 gives 11.375.
  EXPECT_EQ(hv140.LVVoltage(9), 11.6667);
  EXPECT_EQ(hv140.LVVoltage(7), 11.375);
  Settings off;
  // A zero HV rating would be a division by zero; the ratio, and with it the voltage, is 0
  // instead.
  off.hv_rated_kv = 0;
  EXPECT_EQ(off.Ratio(9), 0);
  EXPECT_EQ(off.LVVoltage(9), 0);
  // Halves go away from zero: 0.00005 kV above a four-decimal step rounds up, below zero down.
  Settings half;
  // Equal ratings and a zero step make the ratio 1, so source_kv reaches the rounding unchanged.
  half.hv_rated_kv = 1;
  half.lv_rated_kv = 1;
  half.step_pct = 0;
  half.source_kv = 1.00005;
  EXPECT_EQ(half.LVVoltage(9), 1.0001);
  half.source_kv = -1.00005;
  EXPECT_EQ(half.LVVoltage(9), -1.0001);

  EXPECT_EQ(s.Clamp(0), 1);
  EXPECT_EQ(s.Clamp(20), 17);
  EXPECT_EQ(s.Clamp(5), 5);
  Settings empty;
  // With the limits crossed, min_tap wins.
  empty.min_tap = 10;
  empty.max_tap = 3;
  EXPECT_EQ(empty.Clamp(5), 10);

  // Next returns the tap asked for even when it refuses it, here 0 and 18. An unknown action is
  // refused too and leaves the tap where it is.
  EXPECT_EQ(s.Next(1, "lower"), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(s.Next(2, "lower"), std::make_pair(int64_t{1}, true));
  EXPECT_EQ(s.Next(17, "raise"), std::make_pair(int64_t{18}, false));
  EXPECT_EQ(s.Next(9, "stop"), std::make_pair(int64_t{9}, false));
}

TEST(TapChangerRegulatorTest, StatesAndEvents) {
  Settings s;
  Regulator r;
  // A fresh regulator in manual raises no event; after Auto, manual is announced once.
  EXPECT_EQ(r.Step(s, 0, 9, true, 11, false).event, "");
  EXPECT_EQ(r.Step(s, 1, 9, true, 11, false).state, "manual");
  // Events follow changes of state, so entering Auto inside the band reports back_in_band although
  // the voltage never left it.
  Decision in = r.Step(s, 2, 9, true, 11, true);
  EXPECT_EQ(in.state, "in_band");
  EXPECT_EQ(in.event, "back_in_band");
  EXPECT_EQ(r.Step(s, 3, 9, true, 11, false).event, "manual");
  EXPECT_EQ(r.Step(s, 4, 9, true, 11, false).event, "");

  // Deviation exactly at the band counts as in band.
  Regulator edge;
  // The band is 1.5 % of 11 kV, so 11.165 kV is its upper edge; 1.51 % lies outside and starts the
  // delay.
  EXPECT_EQ(edge.Step(s, 0, 9, true, 11 * 1.015, true).state, "in_band");
  EXPECT_EQ(edge.Step(s, 0, 9, true, 11 * 1.0151, true).state, "timing");

  Regulator unknown;
  // 11 kV would be in band, but an unknown position takes precedence over the voltage.
  Decision np = unknown.Step(s, 0, 9, false, 11, true);
  EXPECT_EQ(np.state, "no_position");
  EXPECT_EQ(np.event, "no_position");
  EXPECT_EQ(unknown.Step(s, 1, 9, false, 11, true).event, "");

  // Too high at the lowest tap: at_min_tap once; too low at the highest: at_max_tap.
  Regulator limit;
  // The deviation is (12 - 11) / 11 = 9.0909 % and calls for a lower, which tap 1 cannot give, so
  // the state is at_limit rather than timing.
  Decision lo = limit.Step(s, 0, 1, true, 12, true);
  EXPECT_EQ(lo.state, "at_limit");
  EXPECT_EQ(lo.event, "at_min_tap");
  EXPECT_NEAR(lo.deviation_pct, 9.0909, 1e-4);
  EXPECT_EQ(limit.Step(s, 1, 1, true, 12, true).event, "");
  Regulator top;
  EXPECT_EQ(top.Step(s, 2, 17, true, 10, true).event, "at_max_tap");

  // A reversal restarts the delay.
  Regulator rev;
  Decision a = rev.Step(s, 0, 9, true, 12, true);
  EXPECT_EQ(a.event, "out_of_band");
  EXPECT_EQ(rev.Direction(), "lower");
  Decision b = rev.Step(s, 20, 9, true, 12, true);
  EXPECT_EQ(b.event, "");
  EXPECT_DOUBLE_EQ(b.remaining_s, 10);
  // The 25 s already waited were for a lower and do not count for a raise, which is due at 25 + 30
  // = 55 s and therefore not yet at 50 s.
  Decision c = rev.Step(s, 25, 9, true, 10, true);
  EXPECT_EQ(c.event, "out_of_band");
  EXPECT_EQ(rev.Direction(), "raise");
  EXPECT_DOUBLE_EQ(c.remaining_s, 30);
  EXPECT_EQ(rev.Step(s, 50, 9, true, 10, true).action, "");
  Decision step = rev.Step(s, 55, 9, true, 10, true);
  EXPECT_EQ(step.action, "raise");
  EXPECT_EQ(step.event, "step");
  // A step starts a full delay again before the next one.
  EXPECT_EQ(step.remaining_s, 30);

  // A zero delay steps on the tick the voltage leaves the band.
  Settings now = s;
  now.delay_s = 0;
  Regulator zero;
  Decision z = zero.Step(now, 0, 9, true, 12, true);
  EXPECT_EQ(z.action, "lower");
  // A tick carries one event, and here the step takes the place of out_of_band.
  EXPECT_EQ(z.event, "step");
}

// The worked run: 140 kV on the HV side, defaults otherwise, Auto from tap 9; a tick every
// 0.1 s on a fake clock, each step taken by the fake command path at once.
TEST(TapChangerRegulatorTest, WorkedRunAt140kV) {
  Settings s;
  s.source_kv = 140;
  Regulator r;
  int64_t tap = 9;
  std::vector<std::string> events;
  std::vector<std::pair<double, int64_t>> steps;  // (time, new tap)
  Decision first;
  for (int tick = 0; tick <= 1500; ++tick) {
    // Worked out from the tick number rather than summed, so rounding errors do not pile up over
    // the 1500 ticks.
    const double now = tick * 0.1;
    Decision d = r.Step(s, now, tap, true, s.LVVoltage(tap), true);
    if (tick == 0) first = d;
    if (!d.event.empty()) events.push_back(d.event);
    if (!d.action.empty()) {
      auto [next, allowed] = s.Next(tap, d.action);
      ASSERT_TRUE(allowed);
      tap = next;
      steps.emplace_back(now, tap);
    }
  }
  EXPECT_EQ(first.event, "out_of_band");
  EXPECT_EQ(first.remaining_s, 30);
  EXPECT_NEAR(first.deviation_pct, 6.06, 0.01);
  // The deviation shrinks from 6.06 % at tap 9 to 4.73, 3.41 and 2.08 % at taps 8, 7 and 6, and
  // 0.76 % at tap 5 is within the 1.5 % band, so the run ends there.
  EXPECT_EQ(tap, 5);
  EXPECT_THAT(events, ::testing::ElementsAre("out_of_band", "step", "step", "step", "step",
                                             "back_in_band"));
  ASSERT_EQ(steps.size(), 4u);
  for (size_t i = 0; i < steps.size(); ++i) {
    // Steps fall near 30, 60, 90 and 120 s; the tolerance allows one tick of 0.1 s, plus a little
    // for floating-point error.
    EXPECT_NEAR(steps[i].first, 30.0 * static_cast<double>(i + 1), 0.1001);
    EXPECT_EQ(steps[i].second, 8 - static_cast<int64_t>(i));
  }
  EXPECT_EQ(s.LVVoltage(8), 11.5208);
  EXPECT_EQ(s.LVVoltage(6), 11.2292);
  EXPECT_EQ(s.LVVoltage(5), 11.0833);
}

TEST(TapChangerRouteTest, EveryRoute) {
  Settings s;
  Binding step{"ied", "LD0/ATCC1.TapChg"};
  Binding up{"ied", "LD0/CSWI1.Raise"};
  Binding down{"ied", "LD0/CSWI2.Lower"};
  Commands bsc{"step", step, {}, {}, "BSC"};
  Commands isc{"step", step, {}, {}, "ISC"};
  Commands pair{"spc_pair", {}, up, down, ""};

  Routed r = Route(s, bsc, "raise", 9, true);
  EXPECT_TRUE(r.typed);
  EXPECT_EQ(r.binding.ref, step.ref);
  // A BSC takes a direction as text, with "higher" for a raise, while the ISC below takes the
  // number of the new tap.
  EXPECT_EQ(r.value.AsString(), "higher");
  EXPECT_EQ(r.next_tap, 10);
  EXPECT_EQ(Route(s, bsc, "lower", 9, false).value.AsString(), "lower");
  r = Route(s, isc, "lower", 9, true);
  EXPECT_EQ(r.value.AsInt(), 8);
  r = Route(s, pair, "raise", 0, false);  // unknown position: no limit check
  EXPECT_FALSE(r.typed);
  EXPECT_EQ(r.binding.ref, up.ref);
  EXPECT_TRUE(r.value.AsBool());
  EXPECT_EQ(r.next_tap, 1);
  EXPECT_EQ(Route(s, pair, "lower", 5, true).binding.ref, down.ref);

  struct Case {
    Commands commands;
    const char* action;
    int64_t tap;
    bool known;
    const char* message;
  };
  // The mode decides, not the bindings: "none" and "odd" are refused although all their bindings
  // are filled in. An unknown position stops an ISC, which needs a number to send, but not the
  // pair above.
  const std::vector<Case> refusals = {
      {pair, "stop", 9, true, "Unknown tap action. Use raise or lower."},
      {pair, "lower", 1, true,
       "The tap is already at the lowest tap (1), so it cannot be lowered further."},
      {pair, "raise", 17, true,
       "The tap is already at the highest tap (17), so it cannot be raised further."},
      {Commands{"spc_pair", {}, up, {}, ""}, "raise", 9, true,
       "The raise/lower command is not complete yet. Choose its controls in the properties while "
       "the IEDs are stopped."},
      {Commands{"odd", step, up, down, "BSC"}, "raise", 9, true,
       "The raise/lower command is not complete yet. Choose its controls in the properties while "
       "the IEDs are stopped."},
      {Commands{"none", step, up, down, "BSC"}, "raise", 9, true,
       "This transformer has no raise/lower command yet. Choose one in its properties while the "
       "IEDs are stopped."},
      {isc, "raise", 9, false,
       "An ISC step command sends the new tap number, but the tap position is not known yet. "
       "Wait for the tap position, then try again."},
      {Commands{"step", step, {}, {}, "SPC"}, "raise", 9, true,
       "The step command needs a BSC or ISC control. Choose it again in the properties."},
  };
  for (const Case& c : refusals) {
    try {
      Route(s, c.commands, c.action, c.tap, c.known);
      ADD_FAILURE() << c.message;
    } catch (const RouteError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace runtime::tapchanger
