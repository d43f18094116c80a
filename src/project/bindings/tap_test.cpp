#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "project/bindings/bindings.h"
#include "project/bindings/test_util.h"

namespace project {
namespace {

using testing::BindingsTest;
using testing::Ctl;
using testing::Data;
using testing::kBay1;
using testing::kBay2;
using testing::Merged;
using testing::Refusal;
using testing::Sig;

// The regulator settings as the contract leaves them (switched off).
constexpr std::string_view kAvr = R"({"enabled": false, "target_kv": 11.0,
  "bandwidth_pct": 1.5, "delay_s": 30.0, "step_pct": 1.25, "hv_rated_kv": 132.0,
  "lv_rated_kv": 11.0, "source_kv": 132.0})";

// A tap changer as the contract leaves it (no bindings, regulator off), with `more` (JSON
// members of the tap changer) replacing its defaults.
std::string Tap(const std::string& more = "") {
  const std::string tap = R"({"tap_source": null, "mode_source": null, "voltage_source": null,
    "command_mode": "none", "step_control": null, "raise_control": null, "lower_control": null,
    "mode_control": null, "auto_value": 1, "manual_value": 0, "min_tap": 1, "max_tap": 17,
    "nominal_tap": 9, "avr": )" +
                          std::string(kAvr) + "}";
  return R"({"tap_changer": )" + Merged(tap, more) + "}";
}
// The regulator settings with `settings` (JSON members) replacing their defaults.
std::string Avr(const std::string& settings) {
  return R"("avr": )" + Merged(std::string(kAvr), settings);
}

TEST_F(BindingsTest, TapChanger) {
  const std::string step = R"("command_mode": "step", "step_control": )" + Ctl("LD0/ATCC1.TapChg");
  const std::string pair = R"("command_mode": "spc_pair", "raise_control": )" +
                           Ctl("LD0/GGIO1.SPCSO1") + R"(, "lower_control": )" +
                           Ctl("LD0/GGIO1.SPCSO2");
  const std::string tap_pos = R"("tap_source": )" + Sig("LD0/ATCC1.TapPos.stVal");
  struct Case {
    std::string kind;
    std::string data;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"TAP_TRANSFORMER", Tap(), ""},
      {"TAP_TRANSFORMER", R"({"tap_changer": null})", ""},
      {"CB", R"({"tap_changer": null})", ""},
      {"CB", Tap(), "Only a tap-changer transformer accepts tap changer settings"},
      {"TAP_TRANSFORMER", R"({"state_mapping": {"mode": "direct"}, "tap_changer": null})",
       "A tap-changer transformer uses its own tap position binding instead of a single state "
       "mapping"},
      // Range.
      {"TAP_TRANSFORMER", Tap(R"("min_tap": 17, "max_tap": 17, "nominal_tap": 17)"),
       "The lowest tap must be smaller than the highest tap, for example 1 and 17"},
      {"TAP_TRANSFORMER", Tap(R"("nominal_tap": 18)"),
       "The nominal tap (the tap with the rated ratio) must be between the lowest and the "
       "highest tap"},
      {"TAP_TRANSFORMER", Tap(R"("nominal_tap": 1)"), ""},
      {"TAP_TRANSFORMER", Tap(R"("min_tap": 0.9, "max_tap": 17, "nominal_tap": 0)"), ""},
      // Signals.
      {"TAP_TRANSFORMER", Tap(tap_pos), ""},
      {"TAP_TRANSFORMER", Tap(R"("tap_source": )" + Sig("LD0/GGIO1.Big.stVal")),
       "The tap position needs a whole-number status (functional constraint ST), such as "
       "valWTr.posVal of a BSC or stVal of an INS or ISC, but LD0/GGIO1.Big.stVal is INT128 (ST)"},
      {"TAP_TRANSFORMER", Tap(R"("mode_source": )" + Sig("LD0/GGIO1.Ind1.stVal")), ""},
      {"TAP_TRANSFORMER", Tap(R"("mode_source": )" + Sig("LD0/MMXU1.PhV.mag.f")),
       "The Auto/Manual status needs an on/off or whole-number status (ST), such as stVal of an "
       "SPS, SPC or ENS, but LD0/MMXU1.PhV.mag.f is FLOAT32 (MX)"},
      {"TAP_TRANSFORMER", Tap(R"("voltage_source": )" + Sig("LD0/MMXU1.PhV.mag.f")), ""},
      {"TAP_TRANSFORMER", Tap(R"("voltage_source": )" + Sig("LD0/GGIO1.AnIn.stVal")),
       "The LV voltage needs a measured number (functional constraint MX), such as mag.f of an "
       "MMXU phase voltage, but LD0/GGIO1.AnIn.stVal is FLOAT32 (ST)"},
      {"TAP_TRANSFORMER", Tap(R"("voltage_source": )" + Sig("LD0/Nope")),
       "A signal binding references an unknown signal"},
      // Commands.
      {"TAP_TRANSFORMER", Tap(step), ""},
      {"TAP_TRANSFORMER", Tap(pair), ""},
      {"TAP_TRANSFORMER",
       Tap(R"("command_mode": "step", "step_control": )" + Ctl("LD0/ATCC1.TapStep")), ""},
      {"TAP_TRANSFORMER", Tap(R"("command_mode": "step")"), ""},
      {"TAP_TRANSFORMER", Tap(R"("raise_control": )" + Ctl("LD0/GGIO1.SPCSO1")),
       "Choose how the tap changer is commanded before choosing its controls"},
      {"TAP_TRANSFORMER",
       Tap(R"("command_mode": "step", "step_control": )" + Ctl("LD0/GGIO1.SPCSO1")),
       "A step command needs a BSC or ISC control, but LD0/GGIO1.SPCSO1 is SPC"},
      {"TAP_TRANSFORMER", Tap(step + R"(, "lower_control": )" + Ctl("LD0/GGIO1.SPCSO2")),
       "A step command uses one BSC or ISC control and no raise/lower pair"},
      {"TAP_TRANSFORMER", Tap(pair + R"(, "step_control": )" + Ctl("LD0/ATCC1.TapChg")),
       "A raise/lower pair uses two single commands (SPC) and no step control"},
      {"TAP_TRANSFORMER",
       Tap(R"("command_mode": "spc_pair", "raise_control": )" + Ctl("LD0/GGIO1.SPCSO1") +
           R"(, "lower_control": )" + Ctl("LD0/GGIO1.SPCSO1", kBay2)),
       "Raise and lower must be two different commands"},
      {"TAP_TRANSFORMER",
       Tap(R"("command_mode": "spc_pair", "lower_control": )" + Ctl("LD0/CSWI1.Pos")),
       "Raise and lower need single commands (SPC), but LD0/CSWI1.Pos is DPC"},
      {"TAP_TRANSFORMER", Tap(R"("mode_control": )" + Ctl("LD0/ATCC1.Auto")), ""},
      {"TAP_TRANSFORMER", Tap(R"("mode_control": )" + Ctl("LD0/ATCC1.TapChg")),
       "The Auto/Manual command needs an SPC or ENC control, but LD0/ATCC1.TapChg is BSC"},
      {"TAP_TRANSFORMER", Tap(R"("mode_control": )" + Ctl("LD0/ATCC1.Auto", kBay2)),
       "The tap changer uses a control this IED does not have: LD0/ATCC1.Auto. Choose the "
       "control again or import the IED again"},
      {"TAP_TRANSFORMER", Tap(R"("mode_control": )" + Ctl("LD0/X", testing::HexID(9))),
       "The tap changer uses a control this IED does not have: LD0/X. Choose the control again "
       "or import the IED again"},
      // Regulator.
      {"TAP_TRANSFORMER", Tap(Avr(R"("target_kv": 0)")),
       "The target voltage must be above 0 kV, for example 11"},
      {"TAP_TRANSFORMER", Tap(Avr(R"("lv_rated_kv": -1)")),
       "The rated HV and LV voltages must be above 0 kV, for example 132 and 11"},
      {"TAP_TRANSFORMER", Tap(Avr(R"("source_kv": -0.5)")),
       "The source (HV) voltage cannot be negative"},
      {"TAP_TRANSFORMER", Tap(Avr(R"("source_kv": 0, "delay_s": 0)")), ""},
      {"TAP_TRANSFORMER", Tap(Avr(R"("bandwidth_pct": 0)")),
       "The band must be above 0 %, for example 1.5 (the regulator waits while the voltage is "
       "within 1.5 % of the target)"},
      {"TAP_TRANSFORMER", Tap(Avr(R"("step_pct": "big")")),
       "The voltage step per tap must be above 0 %, for example 1.25"},
      {"TAP_TRANSFORMER", Tap(Avr(R"("delay_s": -1)")),
       "The time delay cannot be negative, for example 30 seconds"},
      {"TAP_TRANSFORMER", Tap(Avr(R"("target_kv": NaN)")), ""},
      {"TAP_TRANSFORMER", Tap(Avr(R"("enabled": true)")),
       "The voltage regulator needs the tap position. Choose where the tap position comes from "
       "first"},
      {"TAP_TRANSFORMER",
       Tap(tap_pos + R"(, "command_mode": "spc_pair", "raise_control": )" +
           Ctl("LD0/GGIO1.SPCSO1") + ", " + Avr(R"("enabled": true)")),
       "The voltage regulator needs the raise and lower command. Choose how the tap changer is "
       "commanded first"},
      {"TAP_TRANSFORMER",
       Tap(tap_pos + R"(, "command_mode": "spc_pair", "raise_control": )" +
           Ctl("LD0/GGIO1.SPCSO1")),
       ""},
      {"TAP_TRANSFORMER", Tap(tap_pos + ", " + pair + ", " + Avr(R"("enabled": true)")), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.data);
    ObjectPtr data = Data(c.data);
    EXPECT_EQ(Refusal([&] { CheckTapChanger(*data, c.kind, lookup_); }), c.error);
  }
}

TEST(TapCommandReady, NeedsTheWholeCommand) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"command_mode": "step", "step_control": {}})", true},
      {R"({"command_mode": "step", "raise_control": {}, "lower_control": {}})", false},
      {R"({"command_mode": "spc_pair", "raise_control": {}, "lower_control": {}})", true},
      {R"({"command_mode": "spc_pair", "raise_control": {}, "lower_control": null})", false},
      {R"({"command_mode": "none", "step_control": {}})", false},
  };
  for (const auto& [tap, ready] : cases) {
    EXPECT_EQ(TapCommandReady(*Data(tap)), ready) << tap;
  }
}

}  // namespace
}  // namespace project
