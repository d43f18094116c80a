/*
 * Builds the octets of I, S and U frames and cuts such frames back out of a received stream. The
 * encoders all end in Frame, which puts the start octet and the length in front. ReadApdu goes the
 * other way for one APDU and keeps input that is merely too short (nullopt) apart from input that
 * is wrong (CodecError). ApduReader holds the unread octets between calls and moves on by the size
 * ReadApdu reports.
 */
#include "iec104/apdu.h"

#include <string>

namespace iec104 {
namespace {

constexpr size_t kControl = 4;

// The length octet leaves out itself and the start octet: an ASDU of 10 octets gives length 14 and
// a frame of 16. It fits one octet because EncodeI limits the ASDU to 249.
std::vector<uint8_t> Frame(const uint8_t control[4], std::span<const uint8_t> asdu) {
  std::vector<uint8_t> out;
  out.reserve(2 + kControl + asdu.size());
  out.push_back(kStartOctet);
  out.push_back(static_cast<uint8_t>(kControl + asdu.size()));
  out.insert(out.end(), control, control + kControl);
  out.insert(out.end(), asdu.begin(), asdu.end());
  return out;
}

bool IsUFunction(uint8_t octet) {
  switch (static_cast<UFunction>(octet)) {
    case UFunction::kStartDtAct:
    case UFunction::kStartDtCon:
    case UFunction::kStopDtAct:
    case UFunction::kStopDtCon:
    case UFunction::kTestFrAct:
    case UFunction::kTestFrCon:
      return true;
  }
  return false;
}

}  // namespace

std::vector<uint8_t> EncodeI(uint16_t send_seq, uint16_t recv_seq, std::span<const uint8_t> asdu) {
  if (asdu.size() > static_cast<size_t>(kMaxApduLength) - kControl) {
    throw CodecError("ASDU too long for one APDU");
  }
  const uint8_t control[4] = {
      static_cast<uint8_t>((send_seq << 1) & 0xFE), static_cast<uint8_t>((send_seq >> 7) & 0xFF),
      static_cast<uint8_t>((recv_seq << 1) & 0xFE), static_cast<uint8_t>((recv_seq >> 7) & 0xFF)};
  return Frame(control, asdu);
}

std::vector<uint8_t> EncodeS(uint16_t recv_seq) {
  const uint8_t control[4] = {0x01, 0x00, static_cast<uint8_t>((recv_seq << 1) & 0xFE),
                              static_cast<uint8_t>((recv_seq >> 7) & 0xFF)};
  return Frame(control, {});
}

std::vector<uint8_t> EncodeU(UFunction function) {
  const uint8_t control[4] = {static_cast<uint8_t>(function), 0, 0, 0};
  return Frame(control, {});
}

std::vector<uint8_t> Encode(const Apdu& apdu) {
  switch (apdu.format) {
    case FrameFormat::kI:
      return EncodeI(apdu.send_seq, apdu.recv_seq, apdu.asdu);
    case FrameFormat::kS:
      return EncodeS(apdu.recv_seq);
    case FrameFormat::kU:
      break;
  }
  return EncodeU(apdu.function);
}

std::optional<Apdu> ReadApdu(std::span<const uint8_t> octets, size_t* used) {
  if (octets.empty()) return std::nullopt;
  // Checked before the size, so a wrong first octet fails at once instead of waiting for more
  // input.
  if (octets[0] != kStartOctet) throw CodecError("APDU does not start with 0x68");
  if (octets.size() < 2) return std::nullopt;
  const size_t length = octets[1];
  if (length < kControl || length > static_cast<size_t>(kMaxApduLength)) {
    throw CodecError("APDU length " + std::to_string(length) + " outside 4..253");
  }
  // *used is left as it was when the frame is incomplete.
  if (octets.size() < 2 + length) return std::nullopt;
  const uint8_t* c = octets.data() + 2;
  Apdu apdu;
  if ((c[0] & 0x01) == 0) {
    apdu.format = FrameFormat::kI;
    apdu.send_seq = static_cast<uint16_t>((c[0] >> 1) | (c[1] << 7));
    apdu.recv_seq = static_cast<uint16_t>((c[2] >> 1) | (c[3] << 7));
    const auto asdu = octets.subspan(2 + kControl, length - kControl);
    (void)Asdu::Parse(asdu);  // throws for a malformed ASDU
    apdu.asdu.assign(asdu.begin(), asdu.end());
  } else {
    if (length != kControl) throw CodecError("S or U frame longer than its control field");
    // Bit 0 is set here, so bit 1 decides: 01 is an S frame, 11 a U frame.
    if ((c[0] & 0x03) == 0x01) {
      apdu.format = FrameFormat::kS;
      apdu.recv_seq = static_cast<uint16_t>((c[2] >> 1) | (c[3] << 7));
    } else {
      if (!IsUFunction(c[0])) throw CodecError("U frame with no single known function");
      apdu.format = FrameFormat::kU;
      apdu.function = static_cast<UFunction>(c[0]);
    }
  }
  *used = 2 + length;
  return apdu;
}

void ApduReader::Append(std::span<const uint8_t> octets) {
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 4096) {
    // Read octets are removed only once more than 4096 have gathered, which saves moving the rest
    // on every Append.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), octets.begin(), octets.end());
}

std::optional<Apdu> ApduReader::Next() {
  size_t used = 0;
  // When this throws, start_ has not moved, so another call meets the same octets again.
  std::optional<Apdu> apdu = ReadApdu(std::span<const uint8_t>(buffer_).subspan(start_), &used);
  if (apdu) start_ += used;
  return apdu;
}

}  // namespace iec104
