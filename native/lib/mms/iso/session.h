// ISO 8327 session kernel SPDUs: CN, AC, RF, FN, DN, AB, AA and DT (after a GT, as basic
// concatenation requires).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mms::iso {

enum class SpduType : uint8_t {
  kData = 1,  // DT, also the SI of GT
  kNotFinished = 8,
  kFinish = 9,
  kDisconnect = 10,
  kRefuse = 12,
  kConnect = 13,
  kAccept = 14,
  kAbort = 25,
  kAbortAccept = 26,
};

// Session user requirement bits (functional units).
inline constexpr uint16_t kFuHalfDuplex = 0x0001;
inline constexpr uint16_t kFuDuplex = 0x0002;
// Version number bits.
inline constexpr uint8_t kSessionVersion1 = 0x01;
inline constexpr uint8_t kSessionVersion2 = 0x02;
// Transport disconnect parameter: release the transport connection; user abort.
inline constexpr uint8_t kTdRelease = 0x01;
inline constexpr uint8_t kTdUserAbort = 0x02;
// Longest session selector.
inline constexpr size_t kMaxSessionSelector = 16;

// A decoded SPDU (the category 2 one when a TSDU concatenates GT and DT). Spans point into the
// decoded bytes.
struct Spdu {
  SpduType type = SpduType::kData;
  // CN, AC.
  uint8_t protocol_options = 0;
  uint8_t version_mask = 0;  // 0 when absent (only version 1 then)
  std::optional<uint16_t> user_requirements;
  std::span<const uint8_t> calling_ssel;
  std::span<const uint8_t> called_ssel;  // AC: the responding selector
  // FN, RF, AB.
  std::optional<uint8_t> transport_disconnect;
  // RF: the reason code octet, or nullopt.
  std::optional<uint8_t> reason;
  // The user data (DT: the user information after the SPDU; others: parameter 193 or 194; RF:
  // what follows the reason code).
  std::span<const uint8_t> user_data;
};

// Decodes one TSDU. Throws IsoError(kMalformed) for a truncated or overrunning length, an
// unknown SI, trailing bytes, or a DT segmented with an enclosure item.
Spdu DecodeSpdu(std::span<const uint8_t> tsdu);

struct SessionConnectParams {
  uint8_t version_mask = kSessionVersion2;
  uint16_t user_requirements = kFuDuplex;
  std::vector<uint8_t> calling_ssel;  // CN only
  std::vector<uint8_t> called_ssel;   // CN: called; AC: responding
};

// CN or AC. User data above 512 octets goes in the extended user data parameter of CN (at most
// 10240 octets); throws IsoError(kTooLarge) beyond that or beyond 65535 for AC.
void AppendConnectSpdu(std::vector<uint8_t>& out, SpduType type, const SessionConnectParams& p,
                       std::span<const uint8_t> user_data);
// GT followed by DT and the user information.
void AppendDataSpdu(std::vector<uint8_t>& out, std::span<const uint8_t> user_data);
void AppendFinishSpdu(std::vector<uint8_t>& out, std::span<const uint8_t> user_data);
void AppendDisconnectSpdu(std::vector<uint8_t>& out, std::span<const uint8_t> user_data);
void AppendRefuseSpdu(std::vector<uint8_t>& out, uint8_t reason,
                      std::span<const uint8_t> user_data);
void AppendAbortSpdu(std::vector<uint8_t>& out, std::span<const uint8_t> user_data);
void AppendAbortAcceptSpdu(std::vector<uint8_t>& out);

}  // namespace mms::iso
