#include <cmath>
#include <map>
#include <string>

#include "project/bindings/bindings.h"
#include "project/bindings/internal.h"

namespace project {

using bindings_detail::NumberAt;
using bindings_detail::ObjectAt;
using bindings_detail::Refuse;

namespace {

// The value under key by the number reading, truncated toward zero.
int64_t Whole(const Object& o, std::string_view key) {
  double d = std::trunc(NumberAt(o, key));
  // Far beyond any tap position; keeps the conversion defined for huge or NaN values.
  if (!(d > -9.2e18 && d < 9.2e18)) return d > 0 ? INT64_MAX : d < 0 ? INT64_MIN : 0;
  return static_cast<int64_t>(d);
}

void CheckTapRange(const Object& tap) {
  int64_t lowest = Whole(tap, "min_tap");
  int64_t highest = Whole(tap, "max_tap");
  int64_t nominal = Whole(tap, "nominal_tap");
  if (!(lowest < highest)) {
    Refuse("The lowest tap must be smaller than the highest tap, for example 1 and 17");
  }
  if (!(lowest <= nominal && nominal <= highest)) {
    Refuse(
        "The nominal tap (the tap with the rated ratio) must be between the lowest and the "
        "highest tap");
  }
}

struct SignalRule {
  std::string_view key;
  bool (*passes)(const std::string& kind, const std::string& fc);
  std::string_view message;
};

constexpr SignalRule kSignalRules[] = {
    {"tap_source",
     [](const std::string& k, const std::string& f) { return IsWholeNumberKind(k) && f == "ST"; },
     "The tap position needs a whole-number status (functional constraint ST), such as "
     "valWTr.posVal of a BSC or stVal of an INS or ISC, but "},
    {"mode_source",
     [](const std::string& k, const std::string& f) {
       return (k == "BOOLEAN" || IsWholeNumberKind(k)) && f == "ST";
     },
     "The Auto/Manual status needs an on/off or whole-number status (ST), such as stVal of an "
     "SPS, SPC or ENS, but "},
    {"voltage_source",
     [](const std::string& k, const std::string& f) { return IsNumberKind(k) && f == "MX"; },
     "The LV voltage needs a measured number (functional constraint MX), such as mag.f of an "
     "MMXU phase voltage, but "},
};

void CheckTapSignals(const Object& tap, const Lookup& lookup) {
  for (const SignalRule& rule : kSignalRules) {
    const Object* binding = ObjectAt(&tap, rule.key);
    if (binding == nullptr) continue;
    const Object* signal = BindingSignal(binding, lookup);
    const std::string& k = Text(signal, "kind");
    const std::string& f = Text(signal, "fc");
    if (!rule.passes(k, f)) {
      Refuse(std::string(rule.message) + Text(signal, "ref") + " is " + k + " (" + f + ")");
    }
  }
}

std::shared_ptr<const Object> TapControl(const Object& binding, const Lookup& lookup) {
  const Object* ied = lookup.IED(Text(binding, "ied_id"));
  if (ied == nullptr) return nullptr;
  return bindings_detail::ControlOrExtended(*ied, Text(binding, "ref"), lookup);
}

constexpr std::string_view kControlKeys[] = {"step_control", "raise_control", "lower_control",
                                             "mode_control"};

void CheckTapCommands(const Object& tap, const Lookup& lookup) {
  std::map<std::string_view, std::shared_ptr<const Object>> found;
  for (std::string_view key : kControlKeys) {
    const Object* binding = ObjectAt(&tap, key);
    if (binding == nullptr) continue;
    std::shared_ptr<const Object> control = TapControl(*binding, lookup);
    if (control == nullptr) {
      Refuse("The tap changer uses a control this IED does not have: " + Text(binding, "ref") +
             ". Choose the control again or import the IED again");
    }
    found[key] = control;
  }
  const Object* step = found["step_control"].get();
  const Object* raise = found["raise_control"].get();
  const Object* lower = found["lower_control"].get();
  const Object* mode = found["mode_control"].get();
  auto cdc = [](const Object* c) -> const std::string& { return Text(c, "cdc"); };
  auto ref = [](const Object* c) -> const std::string& { return Text(c, "ref"); };
  const std::string& command_mode = Text(tap, "command_mode");
  if (command_mode == "step") {
    if (raise != nullptr || lower != nullptr) {
      Refuse("A step command uses one BSC or ISC control and no raise/lower pair");
    }
    if (step != nullptr && cdc(step) != "BSC" && cdc(step) != "ISC") {
      Refuse("A step command needs a BSC or ISC control, but " + ref(step) + " is " + cdc(step));
    }
  } else if (command_mode == "spc_pair") {
    if (step != nullptr) {
      Refuse("A raise/lower pair uses two single commands (SPC) and no step control");
    }
    if (raise != nullptr && lower != nullptr && ref(raise) == ref(lower)) {
      Refuse("Raise and lower must be two different commands");
    }
    for (const Object* half : {raise, lower}) {
      if (half != nullptr && cdc(half) != "SPC") {
        Refuse("Raise and lower need single commands (SPC), but " + ref(half) + " is " + cdc(half));
      }
    }
  } else if (step != nullptr || raise != nullptr || lower != nullptr) {
    Refuse("Choose how the tap changer is commanded before choosing its controls");
  }
  if (mode != nullptr && cdc(mode) != "SPC" && cdc(mode) != "ENC") {
    Refuse("The Auto/Manual command needs an SPC or ENC control, but " + ref(mode) + " is " +
           cdc(mode));
  }
}

void CheckAvr(const Object& tap) {
  const Object* avr = ObjectAt(&tap, "avr");
  if (avr == nullptr) return;
  // Comparisons with NaN are false, so a NaN setting passes these tests.
  auto n = [&](std::string_view key) { return NumberAt(*avr, key); };
  if (n("target_kv") <= 0) Refuse("The target voltage must be above 0 kV, for example 11");
  if (n("hv_rated_kv") <= 0 || n("lv_rated_kv") <= 0) {
    Refuse("The rated HV and LV voltages must be above 0 kV, for example 132 and 11");
  }
  if (n("source_kv") < 0) Refuse("The source (HV) voltage cannot be negative");
  if (n("bandwidth_pct") <= 0) {
    Refuse(
        "The band must be above 0 %, for example 1.5 (the regulator waits while the voltage "
        "is within 1.5 % of the target)");
  }
  if (n("step_pct") <= 0) Refuse("The voltage step per tap must be above 0 %, for example 1.25");
  if (n("delay_s") < 0) Refuse("The time delay cannot be negative, for example 30 seconds");
  const Value* enabled = avr->Find("enabled");
  if (enabled == nullptr || !enabled->IsBool() || !enabled->AsBool()) return;
  if (ObjectAt(&tap, "tap_source") == nullptr) {
    Refuse(
        "The voltage regulator needs the tap position. Choose where the tap position comes "
        "from first");
  }
  if (!TapCommandReady(tap)) {
    Refuse(
        "The voltage regulator needs the raise and lower command. Choose how the tap changer "
        "is commanded first");
  }
}

}  // namespace

void CheckTapChanger(const Object& data, std::string_view kind, const Lookup& lookup) {
  const Object* tap = ObjectAt(&data, "tap_changer");
  if (kind != "TAP_TRANSFORMER") {
    if (tap != nullptr) Refuse("Only a tap-changer transformer accepts tap changer settings");
    return;
  }
  if (bindings_detail::TruthyAt(data, "state_mapping")) {
    Refuse(
        "A tap-changer transformer uses its own tap position binding instead of a single "
        "state mapping");
  }
  if (tap == nullptr) return;
  CheckTapRange(*tap);
  CheckTapSignals(*tap, lookup);
  CheckTapCommands(*tap, lookup);
  CheckAvr(*tap);
}

bool TapCommandReady(const Object& tap) {
  const std::string& mode = Text(tap, "command_mode");
  if (mode == "step") return ObjectAt(&tap, "step_control") != nullptr;
  if (mode == "spc_pair") {
    return ObjectAt(&tap, "raise_control") != nullptr && ObjectAt(&tap, "lower_control") != nullptr;
  }
  return false;
}

}  // namespace project
