// APDU framing: the start octet 0x68, the length (4..253) and the control field of I, S and U
// frames with 15-bit send and receive sequence numbers. Socket-free.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "iec104/asdu.h"

namespace iec104 {

inline constexpr uint8_t kStartOctet = 0x68;
inline constexpr int kMaxApduLength = 253;  // the length octet: control field + ASDU
inline constexpr uint16_t kSequenceModulo = 32768;

enum class FrameFormat { kI, kS, kU };

// The six U-frame functions, as their control-field octet.
enum class UFunction : uint8_t {
  kStartDtAct = 0x07,
  kStartDtCon = 0x0B,
  kStopDtAct = 0x13,
  kStopDtCon = 0x23,
  kTestFrAct = 0x43,
  kTestFrCon = 0x83,
};

struct Apdu {
  FrameFormat format = FrameFormat::kU;
  uint16_t send_seq = 0;  // N(S) of an I frame
  uint16_t recv_seq = 0;  // N(R) of an I or S frame
  UFunction function = UFunction::kTestFrAct;
  std::vector<uint8_t> asdu;  // the octets after the control field (I frames only)

  bool operator==(const Apdu&) const = default;
};

std::vector<uint8_t> EncodeI(uint16_t send_seq, uint16_t recv_seq, std::span<const uint8_t> asdu);
std::vector<uint8_t> EncodeS(uint16_t recv_seq);
std::vector<uint8_t> EncodeU(UFunction function);
std::vector<uint8_t> Encode(const Apdu& apdu);

// Reads one APDU from the start of `octets`. Returns nullopt when more octets are needed and
// sets *used to the APDU's size otherwise. Throws CodecError for a wrong start octet, a length
// outside 4..253, an S or U frame that is not exactly four octets, a U frame that is not one
// of the six functions, or an I frame whose ASDU does not parse (Asdu::Parse).
std::optional<Apdu> ReadApdu(std::span<const uint8_t> octets, size_t* used);

// Splits a received byte stream into APDUs: Append what arrived, then Next until nullopt.
// Drained after every Append, it holds at most the last append plus one incomplete APDU. Next
// throws like ReadApdu, after which the stream is unusable (the link must close).
class ApduReader {
 public:
  void Append(std::span<const uint8_t> octets);
  std::optional<Apdu> Next();
  bool empty() const { return buffer_.size() == start_; }

 private:
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
};

}  // namespace iec104
