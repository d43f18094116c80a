// Application layer headers: function codes, the control octet, internal indications (IIN) and
// the header text that the stacks log for every header sent or received.
//
//   request:  AC FC            response: AC FC IIN1 IIN2
//   AC = FIR 0x80 | FIN 0x40 | CON 0x20 | UNS 0x10 | SEQ (4 bits)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dnp3 {

enum class FunctionCode : uint8_t {
  kConfirm = 0,
  kRead = 1,
  kWrite = 2,
  kSelect = 3,
  kOperate = 4,
  kDirectOperate = 5,
  kDirectOperateNr = 6,
  kImmediateFreeze = 7,
  kImmediateFreezeNr = 8,
  kFreezeClear = 9,
  kFreezeClearNr = 10,
  kFreezeAtTime = 11,
  kFreezeAtTimeNr = 12,
  kColdRestart = 13,
  kWarmRestart = 14,
  kInitializeData = 15,
  kInitializeApplication = 16,
  kStartApplication = 17,
  kStopApplication = 18,
  kSaveConfiguration = 19,
  kEnableUnsolicited = 20,
  kDisableUnsolicited = 21,
  kAssignClass = 22,
  kDelayMeasure = 23,
  kRecordCurrentTime = 24,
  kOpenFile = 25,
  kCloseFile = 26,
  kDeleteFile = 27,
  kGetFileInfo = 28,
  kAuthenticateFile = 29,
  kAbortFile = 30,
  kActivateConfig = 31,
  kAuthenticateRequest = 32,
  kAuthenticateRequestNoAck = 33,
  kResponse = 129,
  kUnsolicitedResponse = 130,
  kAuthenticateResponse = 131,
};

// "READ", "UNSOLICITED_RESPONSE"; "UNKNOWN" for a code without a name.
std::string_view FunctionName(FunctionCode function);
// Whether the code is one of the response functions (129..131), whose header carries IIN.
inline bool IsResponseFunction(FunctionCode function) {
  return static_cast<uint8_t>(function) >= 129 && static_cast<uint8_t>(function) <= 131;
}

// Internal indications as one 16-bit number: IIN1 in the high octet, IIN2 in the low one.
namespace iin {
inline constexpr uint16_t kBroadcast = 0x0100;            // IIN1.0
inline constexpr uint16_t kClass1Events = 0x0200;         // IIN1.1
inline constexpr uint16_t kClass2Events = 0x0400;         // IIN1.2
inline constexpr uint16_t kClass3Events = 0x0800;         // IIN1.3
inline constexpr uint16_t kNeedTime = 0x1000;             // IIN1.4
inline constexpr uint16_t kLocalControl = 0x2000;         // IIN1.5
inline constexpr uint16_t kDeviceTrouble = 0x4000;        // IIN1.6
inline constexpr uint16_t kDeviceRestart = 0x8000;        // IIN1.7
inline constexpr uint16_t kNoFuncCodeSupport = 0x0001;    // IIN2.0
inline constexpr uint16_t kObjectUnknown = 0x0002;        // IIN2.1
inline constexpr uint16_t kParameterError = 0x0004;       // IIN2.2
inline constexpr uint16_t kEventBufferOverflow = 0x0008;  // IIN2.3
inline constexpr uint16_t kAlreadyExecuting = 0x0010;     // IIN2.4
inline constexpr uint16_t kConfigCorrupt = 0x0020;        // IIN2.5
inline constexpr uint16_t kReserved2 = 0x0040;            // IIN2.6
inline constexpr uint16_t kReserved1 = 0x0080;            // IIN2.7
}  // namespace iin

// The name of one IIN bit ("DEVICE_RESTART", "OBJECT_UNKNOWN"); `bit` is 0..15 with IIN2.0 as
// bit 0 and IIN1.7 as bit 15. "UNKNOWN" beyond.
std::string_view IinBitName(unsigned bit);
// The names of the set bits, IIN1.0 first, joined by blanks ("" when none is set).
std::string IinText(uint16_t iin);

struct AppHeader {
  bool fir = true;
  bool fin = true;
  bool con = false;
  bool uns = false;
  uint8_t seq = 0;  // 0..15
  FunctionCode function = FunctionCode::kConfirm;
  uint16_t iin = 0;  // responses only

  bool is_response() const { return IsResponseFunction(function); }
  uint8_t control() const;
  // 4 for a response, 2 for a request.
  size_t size() const { return is_response() ? 4 : 2; }

  friend bool operator==(const AppHeader&, const AppHeader&) = default;
};

// Appends the header's octets.
void AppendAppHeader(std::vector<uint8_t>& out, const AppHeader& header);
// Reads the header at the start of a fragment; nullopt when the fragment is too short for it.
std::optional<AppHeader> ParseAppHeader(std::span<const uint8_t> fragment);

// The text logged for a header: the function name, " seq " and the sequence, the set flags
// among FIR FIN CON UNS, and for responses " IIN " with IIN1 and IIN2 as four hex digits:
// "RESPONSE seq 3 FIR FIN IIN 9000", "READ seq 0 FIR FIN".
std::string HeaderText(const AppHeader& header);

}  // namespace dnp3
