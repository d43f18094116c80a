// The enumerations that reach the user's texts, each with its fixed name table.
//
// Names are the upper-case identifiers the workers print (lower-cased with blanks for
// underscores where a text asks for it, see SpokenName). Every table is constexpr; a value
// outside a table gets the table's fallback name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dnp3 {

// How a master task ended.
enum class TaskCompletion : uint8_t {
  kSuccess = 0,
  kFailureBadResponse = 1,
  kFailureResponseTimeout = 2,
  kFailureStartTimeout = 3,
  kFailureMessageFormatError = 4,
  kFailureNoComms = 5,
};

// The control status codes of command objects (g12, g41) and command events.
enum class CommandStatus : uint8_t {
  kSuccess = 0,
  kTimeout = 1,
  kNoSelect = 2,
  kFormatError = 3,
  kNotSupported = 4,
  kAlreadyActive = 5,
  kHardwareError = 6,
  kLocal = 7,
  kTooManyOps = 8,
  kNotAuthorized = 9,
  kAutomationInhibit = 10,
  kProcessingLimited = 11,
  kOutOfRange = 12,
  kDownstreamLocal = 13,
  kAlreadyComplete = 14,
  kBlocked = 15,
  kCancelled = 16,
  kBlockedOtherMaster = 17,
  kDownstreamFail = 18,
  kNonParticipating = 126,
  kUndefined = 127,
};

// The operation type of a control relay output block (low four bits of its control code).
enum class OperationType : uint8_t {
  kNul = 0,
  kPulseOn = 1,
  kPulseOff = 2,
  kLatchOn = 3,
  kLatchOff = 4,
};

// The trip-close code of a control relay output block (top two bits of its control code).
enum class TripCloseCode : uint8_t {
  kNul = 0,
  kClose = 1,
  kTrip = 2,
};

// How far a master's control of one point got.
enum class CommandPointState : uint8_t {
  kInit = 0,
  kSelectSuccess = 1,
  kSelectMismatch = 2,
  kSelectFail = 3,
  kOperateFail = 4,
  kSuccess = 5,
};

// The state of a TCP channel as its listener sees it.
enum class ChannelState : uint8_t {
  kClosed = 0,
  kOpening = 1,
  kOpen = 2,
  kShutdown = 3,
};

// Names as printed: "SUCCESS", "FAILURE_RESPONSE_TIMEOUT", "NO_SELECT", "PULSE_ON", "CLOSE",
// "SELECT_MISMATCH", "OPEN". Any value outside a table gives "UNDEFINED" (CommandStatus) or
// "UNKNOWN" (the others).
std::string_view Name(TaskCompletion value);
std::string_view Name(CommandStatus value);
std::string_view Name(OperationType value);
std::string_view Name(TripCloseCode value);
std::string_view Name(CommandPointState value);
std::string_view Name(ChannelState value);

// The status of a status octet: every code 0..18 and 126 by itself, kUndefined for the rest.
CommandStatus CommandStatusFromCode(uint8_t code);

// A name lower-cased with every underscore replaced by a blank ("FAILURE_NO_COMMS" →
// "failure no comms"), as the master worker's texts show library names.
std::string SpokenName(std::string_view name);

}  // namespace dnp3
