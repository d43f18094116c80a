// ISO 8073 class 0 TPDUs as RFC 1006 carries them: CR, CC, DR, DT and ER.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mms::iso {

enum class TpduType : uint8_t {
  kConnectRequest = 0xE0,
  kConnectConfirm = 0xD0,
  kDisconnectRequest = 0x80,
  kData = 0xF0,
  kError = 0x70,
};

// TPDU size codes: 2^code octets, 7 (128) to 13 (8192). Absent means 128.
inline constexpr uint8_t kMinTpduSizeCode = 7;
inline constexpr uint8_t kMaxTpduSizeCode = 13;
inline constexpr size_t TpduSizeOf(uint8_t code) { return size_t{1} << code; }

// A decoded TPDU. The spans point into the decoded bytes.
struct Tpdu {
  TpduType type = TpduType::kData;
  // CR, CC, DR, ER.
  uint16_t dst_ref = 0;
  // CR, CC, DR.
  uint16_t src_ref = 0;
  // CR, CC: class (high nibble) and options.
  uint8_t class_option = 0;
  // CR, CC: the TPDU size code, 0 when the parameter was absent.
  uint8_t tpdu_size_code = 0;
  // CR, CC: transport selectors, empty when absent.
  std::span<const uint8_t> calling_tsel;
  std::span<const uint8_t> called_tsel;
  // DR: reason; ER: reject cause.
  uint8_t reason = 0;
  // DT: end of TSDU.
  bool eot = false;
  // DT: user data; CR, CC, DR: user data after the parameters (not allowed in class 0 but
  // tolerated).
  std::span<const uint8_t> data;
};

// Decodes one TPDU. Throws IsoError(kMalformed) for a short or inconsistent header, an unknown
// code or a parameter that overruns the header. Unknown parameters of CR and CC are skipped.
Tpdu DecodeTpdu(std::span<const uint8_t> bytes);

struct ConnectParams {
  uint16_t dst_ref = 0;
  uint16_t src_ref = 0;
  uint8_t class_option = 0;
  uint8_t tpdu_size_code = 0;  // 0: leave the parameter out
  std::vector<uint8_t> calling_tsel;
  std::vector<uint8_t> called_tsel;
};

// CR or CC (type kConnectRequest or kConnectConfirm), appended to `out`.
void AppendConnectTpdu(std::vector<uint8_t>& out, TpduType type, const ConnectParams& params);
// DT header and data; the caller keeps the data within the negotiated TPDU size.
void AppendDataTpdu(std::vector<uint8_t>& out, bool eot, std::span<const uint8_t> data);
void AppendDisconnectTpdu(std::vector<uint8_t>& out, uint16_t dst_ref, uint16_t src_ref,
                          uint8_t reason);
// ER with the rejected header as the invalid-TPDU parameter (cut to what fits).
void AppendErrorTpdu(std::vector<uint8_t>& out, uint16_t dst_ref, uint8_t cause,
                     std::span<const uint8_t> rejected);

// The size code that a responder answers to a proposed one (0 = absent = 128): the smaller of
// the proposal and `max_code`; a proposal above 13 counts as 13. Throws IsoError(kMalformed) for
// a code below 7.
uint8_t NegotiateTpduSize(uint8_t proposed_code, uint8_t max_code);

}  // namespace mms::iso
