#include <cstdio>

#include <array>
#include <cmath>

#include "acquisition/pyv/pyv.h"
#include "native/frame.h"
#include "project/netset/netset.h"
#include "realcmd/realcmd.h"

namespace realcmd {

namespace pyv = acquisition::pyv;

namespace {

// The AddCause values of a refused control (code 25 has no text of its own).
constexpr std::array<CodeText, 26> kCauses = {{
    {1, "The relay does not support this command."},
    {2, "The relay is in Local, or another control level holds the switching authority, so it "
        "refuses remote commands. Switch it to Remote."},
    {3, "The relay did not accept the selection."},
    {4, "The switch is in a position from which this command is not possible."},
    {5, "The switch is already in that position."},
    {6, "A setting changed while the command was running."},
    {7, "It is already at its last step."},
    {8, "This function of the relay is in a mode that blocks commands (Test, Blocked or Off)."},
    {9, "The process blocks the command, for example an active trip or lockout."},
    {10, "The relay's own interlocking does not allow this now. Check its interlock conditions, "
         "for example the positions of the other switches of the bay."},
    {11, "The relay's synchrocheck did not allow closing."},
    {12, "Another command to this object is still running."},
    {13, "The relay blocks commands because this function is not healthy."},
    {14, "Another switch is being operated, and the relay allows only one at a time."},
    {15, "The command was cancelled."},
    {16, "The switch did not reach the new position in time."},
    {17, "A trip stopped the command."},
    {18, "The relay says the object was not selected. Select it first, then Operate."},
    {19, "Another client has already selected this object."},
    {20, "The relay does not give this client the right to send commands."},
    {21, "The value went past the target."},
    {22, "The command was stopped because the value moved away from the target."},
    {23, "The command was stopped because the connection was lost."},
    {24, "Another command stopped this one."},
    {26, "The relay found the parts of the command inconsistent."},
    {27, "Another client has locked this object."},
}};

constexpr std::array<CodeText, 5> kClientErrors = {{
    {21, "The relay refused access to this command."},
    {22, "The relay has no such command object."},
    {24, "The relay does not allow this command to be written."},
    {26, "The relay cannot take the command right now."},
    {32, "The relay did not accept the value or the command parts."},
}};

constexpr std::string_view kBehTest =
    "The relay is in Test mode, so it acts only on test commands. Tick Test command in Command "
    "options and send again.";
constexpr std::string_view kBehNotTest =
    "The command was marked as a test, but the relay is not in Test mode. Untick Test command in "
    "Command options.";
constexpr std::string_view kBehOff = "This function is switched off in the relay (behaviour Off).";
constexpr std::string_view kBehBlocked =
    "This function of the relay is blocked (behaviour Blocked).";

constexpr std::array<std::string_view, 4> kPositions = {"intermediate", "open", "closed",
                                                        "bad state"};

template <size_t N>
std::string_view Lookup(const std::array<CodeText, N>& table, int64_t code) {
  for (const auto& e : table) {
    if (e.code == code) return e.text;
  }
  return {};
}

std::string NotRealText(const std::string& name) {
  return name + " is not set to Monitor real device, so nothing was sent from here";
}
std::string NoCommandsText(const std::string& name) {
  return name + " has Allow commands off; turn it on in Devices first";
}
std::string NotLiveText(const std::string& name) {
  return name + " is not connected; press Run and wait until it shows Live";
}

}  // namespace

std::string_view CauseText(int64_t code) { return Lookup(kCauses, code); }
std::string_view ClientErrorText(int64_t code) { return Lookup(kClientErrors, code); }

ObjectPtr ControlOf(const Object& ied, const std::string& ref) {
  for (const Value& c : pyv::GetList(&ied, "controls")) {
    if (!c.IsObject()) continue;
    const auto& o = c.AsObject();
    const std::string& cdc = pyv::GetStr(o, "cdc");
    if (pyv::GetStr(o, "ref") == ref && (cdc == "SPC" || cdc == "DPC")) return o;
  }
  return nullptr;
}

std::string Refusal(const Object& ied, const std::string& ref, const Value& value, bool confirmed,
                    const std::string& state) {
  const std::string& name = pyv::GetStr(&ied, "name");
  if (!confirmed) return "Confirm the command first";
  if (pyv::GetStr(&ied, "role") != "real") return NotRealText(name);
  if (!project::netset::AllowsCommands(ied)) return NoCommandsText(name);
  if (!value.IsBool()) return "A command here is on/off or close/open";
  if (!ControlOf(ied, ref)) return name + " has no on/off or open/close command " + ref + " in its CID";
  if (state != "live") return NotLiveText(name);
  return {};
}

std::string StepRefusal(const Object& ied, const std::string& action, const std::string& ref,
                        const std::optional<Value>& value, bool confirmed, bool found,
                        const std::string& state) {
  const std::string& name = pyv::GetStr(&ied, "name");
  if (action != "select" && action != "operate" && action != "cancel") {
    return "A command step is select, operate or cancel";
  }
  if (!confirmed && action != "cancel") return "Confirm the command first";
  if (pyv::GetStr(&ied, "role") != "real") return NotRealText(name);
  if (!project::netset::AllowsCommands(ied)) return NoCommandsText(name);
  if (!found) return name + " has no command " + ref + " in its CID";
  if (action == "operate" && !value) return "Choose the value to send first";
  if (state == "live") return {};
  return NotLiveText(name);
}

std::string Explain(const Object& result, const Value& behaviour, bool test) {
  const std::string& device = pyv::GetStr(&result, "error");
  const int64_t cause = pyv::Int64(pyv::GetOr(&result, "add_cause")).value_or(0);
  const int64_t client = pyv::Int64(pyv::GetOr(&result, "client_error")).value_or(0);
  std::string explanation(CauseText(cause));
  std::string_view beh;
  if (auto b = pyv::Int64(behaviour)) {
    if ((*b == 3 || *b == 4) && !test) {
      beh = kBehTest;
    } else if ((*b == 1 || *b == 2) && test) {
      beh = kBehNotTest;
    } else if (*b == 5) {
      beh = kBehOff;
    } else if (*b == 2 || *b == 4) {
      beh = kBehBlocked;
    }
  }
  if (!beh.empty() && (explanation.empty() || cause == 8 || cause == 0)) explanation = beh;
  if (explanation.empty()) explanation = ClientErrorText(client);
  if (!explanation.empty()) {
    if (!device.empty()) explanation += " Device answer: " + device + ".";
    return explanation;
  }
  return device.empty() ? std::string("The relay refused the command.") : device;
}

std::string StepSummary(const std::string& action, const Object& result) {
  const Value* flag = nullptr;
  if (action == "cancel") {
    flag = result.Find("canceled");
    return flag && flag->IsBool() && flag->AsBool()
               ? "The selection was cancelled. Nothing was sent."
               : "Nothing was selected, so there was nothing to cancel.";
  }
  if (action == "select") {
    flag = result.Find("selected");
    return flag && flag->IsBool() && flag->AsBool()
               ? "Selected. Press Operate before the time runs out, or Cancel."
               : "This control operates directly; nothing was reserved. Press Operate to send it.";
  }
  return tools::control::Summary(result);
}

std::string BehaviourRef(std::string_view ref) {
  size_t slash = ref.find('/');
  if (slash == std::string_view::npos) return {};
  size_t dot = ref.find('.', slash + 1);
  if (dot == std::string_view::npos) return {};
  return std::string(ref.substr(0, dot)) + ".Beh.stVal";
}

std::string ValueText(const std::string& cdc, const Value& v) {
  if (v.IsBool()) return v.AsBool() ? "on" : "off";
  if (v.IsInteger()) {
    if (cdc == "DPC") {
      auto i = pyv::Int64(v);
      if (i && *i >= 0 && *i <= 3) return std::string(kPositions[static_cast<size_t>(*i)]);
      return "unknown";
    }
    return v.IsInt() ? std::to_string(v.AsInt()) : v.AsBigInt().str();
  }
  if (v.IsFloat()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v.AsFloat());
    return buf;
  }
  if (v.IsString()) return v.AsString();
  return "unknown";
}

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  if (ns < 0) ns = -ns;
  auto fraction = [](int64_t whole, int64_t rest, int64_t scale) {
    std::string out = std::to_string(whole);
    if (rest == 0) return out;
    std::string digits = std::to_string(rest + scale).substr(1);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return out + "." + digits;
  };
  if (ns < 1'000) return sign + std::to_string(ns) + "ns";
  if (ns < 1'000'000) return sign + fraction(ns / 1'000, ns % 1'000, 1'000) + "\xC2\xB5s";
  if (ns < 1'000'000'000) return sign + fraction(ns / 1'000'000, ns % 1'000'000, 1'000'000) + "ms";
  int64_t secs = ns / 1'000'000'000;
  std::string s = fraction(secs % 60, ns % 1'000'000'000, 1'000'000'000) + "s";
  int64_t mins = secs / 60;
  if (mins == 0) return sign + s;
  if (mins < 60) return sign + std::to_string(mins) + "m" + s;
  return sign + std::to_string(mins / 60) + "h" + std::to_string(mins % 60) + "m" + s;
}

int64_t ExpiresMs(const Object& result) {
  int64_t start = pyv::Int64(pyv::GetOr(&result, "expires_ms")).value_or(0);
  const Value* selected = result.Find("selected");
  if (!(selected && selected->IsBool() && selected->AsBool())) start = 30000;
  if (start > 6000) return start - 3000;
  if (start >= 1) return start * 9 / 10;
  return 0;
}

bool IsTimeout(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const native::TimeoutError&) {
    return true;
  } catch (const apperr::Error& e) {
    if (IsTimeout(e.cause())) return true;
    if (auto* n = dynamic_cast<const std::nested_exception*>(&e)) return IsTimeout(n->nested_ptr());
    return false;
  } catch (const std::nested_exception& n) {
    return IsTimeout(n.nested_ptr());
  } catch (...) {
    return false;
  }
}

}  // namespace realcmd
