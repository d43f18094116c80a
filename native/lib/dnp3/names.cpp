/*
 * Turns enumeration values into fixed upper-case names and a raw status octet into an enumerator.
 * The tables are indexed by the enumerator's number, so their entries must stay in the order of
 * the values in the header. The lookups share one bounds-checked helper that gives a fallback text
 * for a value past the end. The returned views point at string literals and stay valid for the
 * whole run, while SpokenName builds a new string.
 */
#include "dnp3/names.h"

#include <array>

namespace dnp3 {
namespace {

template <size_t N>
constexpr std::string_view Lookup(const std::array<std::string_view, N>& table, size_t index,
                                  std::string_view fallback) {
  return index < N ? table[index] : fallback;
}

constexpr std::array<std::string_view, 6> kTaskCompletionNames = {
    "SUCCESS",
    "FAILURE_BAD_RESPONSE",
    "FAILURE_RESPONSE_TIMEOUT",
    "FAILURE_START_TIMEOUT",
    "FAILURE_MESSAGE_FORMAT_ERROR",
    "FAILURE_NO_COMMS",
};

// The length of this table is also the bound in CommandStatusFromCode: 19 entries accept the codes
// 0 to 18, so adding a name widens what that function lets through.
constexpr std::array<std::string_view, 19> kCommandStatusNames = {
    "SUCCESS",
    "TIMEOUT",
    "NO_SELECT",
    "FORMAT_ERROR",
    "NOT_SUPPORTED",
    "ALREADY_ACTIVE",
    "HARDWARE_ERROR",
    "LOCAL",
    "TOO_MANY_OPS",
    "NOT_AUTHORIZED",
    "AUTOMATION_INHIBIT",
    "PROCESSING_LIMITED",
    "OUT_OF_RANGE",
    "DOWNSTREAM_LOCAL",
    "ALREADY_COMPLETE",
    "BLOCKED",
    "CANCELLED",
    "BLOCKED_OTHER_MASTER",
    "DOWNSTREAM_FAIL",
};

constexpr std::array<std::string_view, 5> kOperationTypeNames = {
    "NUL", "PULSE_ON", "PULSE_OFF", "LATCH_ON", "LATCH_OFF",
};

constexpr std::array<std::string_view, 3> kTripCloseNames = {"NUL", "CLOSE", "TRIP"};

constexpr std::array<std::string_view, 6> kPointStateNames = {
    "INIT", "SELECT_SUCCESS", "SELECT_MISMATCH", "SELECT_FAIL", "OPERATE_FAIL", "SUCCESS",
};

constexpr std::array<std::string_view, 4> kChannelStateNames = {
    "CLOSED",
    "OPENING",
    "OPEN",
    "SHUTDOWN",
};

constexpr std::string_view kUnknown = "UNKNOWN";

}  // namespace

std::string_view Name(TaskCompletion value) {
  return Lookup(kTaskCompletionNames, static_cast<size_t>(value), kUnknown);
}

std::string_view Name(CommandStatus value) {
  // 126 lies far beyond the 19 entries and is handled before the lookup. 127 and the unassigned
  // codes fall through to the fallback.
  if (value == CommandStatus::kNonParticipating) return "NON_PARTICIPATING";
  return Lookup(kCommandStatusNames, static_cast<size_t>(value), "UNDEFINED");
}

std::string_view Name(OperationType value) {
  return Lookup(kOperationTypeNames, static_cast<size_t>(value), kUnknown);
}

std::string_view Name(TripCloseCode value) {
  return Lookup(kTripCloseNames, static_cast<size_t>(value), kUnknown);
}

std::string_view Name(CommandPointState value) {
  return Lookup(kPointStateNames, static_cast<size_t>(value), kUnknown);
}

std::string_view Name(ChannelState value) {
  return Lookup(kChannelStateNames, static_cast<size_t>(value), kUnknown);
}

CommandStatus CommandStatusFromCode(uint8_t code) {
  if (code < kCommandStatusNames.size() || code == 126) return static_cast<CommandStatus>(code);
  return CommandStatus::kUndefined;
}

std::string SpokenName(std::string_view name) {
  std::string text(name);
  // Only ASCII capitals and underscores change, whatever the locale is; digits and other
  // characters pass through.
  for (char& c : text) {
    if (c == '_') {
      c = ' ';
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

}  // namespace dnp3
