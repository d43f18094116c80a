// The runtime's fixed tables, made once and only read: the write kinds that take a signal over
// from its automatic source, the control classes operated as typed controls, the signal kinds
// written into a freshly started IED simulator, the patterns of the test modes and the
// command client's time-out failure. The worker events' key renames are in worker_events.h.
#pragma once

#include <array>
#include <string_view>

namespace runtime {

// A write of one of these kinds to a signal with an automatic source marks the source
// overridden; other kinds (generators, behaviour and test-mode writes) leave it alone.
inline constexpr std::array<std::string_view, 9> kOverridingWrites = {
    "manual",           "scenario",       "pulse",       "pulse_return", "control_feedback",
    "equipment_button", "equipment_test", "tap_changer", "goose_send"};

// A panel point is operated as a typed control only when its control's class is one of these.
inline constexpr std::array<std::string_view, 8> kControlCDCs = {"SPC", "DPC", "INC", "ENC",
                                                                 "APC", "BAC", "BSC", "ISC"};

// The signal kinds whose table values are written into a simulator once it has started.
inline constexpr std::array<std::string_view, 4> kStartValueKinds = {"Dbpos", "Tcmd", "Quality",
                                                                     "Timestamp"};

// RE2 patterns of the test modes: a device's simulation flag (group 1 the logical device) and
// its behaviour points (group 1 the logical device, group 2 the logical node).
inline constexpr std::string_view kSimFlagPattern = R"(^([^/]+)/LPHD\d*\.Sim\.stVal$)";
inline constexpr std::string_view kBehaviourPattern = R"(^([^/]+)/([^.]+)\.Beh\.stVal$)";

// The text of a canvas command that got no answer within its 15 s (the command client's
// CommandTimedOut failure).
inline constexpr std::string_view kCommandTimedOutText =
    "Command '[tavrin_probe]' timed out after 15 seconds";

template <size_t N>
constexpr bool Contains(const std::array<std::string_view, N>& table, std::string_view s) {
  for (std::string_view t : table) {
    if (t == s) return true;
  }
  return false;
}

}  // namespace runtime
