#include "mms/iso/cotp.h"

#include <fmt/format.h>

#include <algorithm>

#include "mms/iso/error.h"

namespace mms::iso {
namespace {

constexpr uint8_t kParamTpduSize = 0xC0;
constexpr uint8_t kParamCallingTsap = 0xC1;
constexpr uint8_t kParamCalledTsap = 0xC2;
constexpr uint8_t kParamInvalidTpdu = 0xC1;  // ER
constexpr size_t kMaxSelector = 32;

[[noreturn]] void Malformed(const std::string& what) {
  throw IsoError(IsoErrorKind::kMalformed, "COTP: " + what);
}

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void PutBe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutParam(std::vector<uint8_t>& out, uint8_t code, std::span<const uint8_t> value) {
  out.push_back(code);
  out.push_back(static_cast<uint8_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

// Walks the variable part of CR/CC.
void DecodeConnectParams(std::span<const uint8_t> params, Tpdu& t) {
  size_t i = 0;
  while (i < params.size()) {
    if (params.size() - i < 2) Malformed("truncated parameter");
    uint8_t code = params[i];
    size_t len = params[i + 1];
    if (params.size() - i - 2 < len) Malformed(fmt::format("parameter 0x{:02X} overruns", code));
    auto value = params.subspan(i + 2, len);
    switch (code) {
      case kParamTpduSize:
        if (len != 1) Malformed("TPDU size parameter length");
        t.tpdu_size_code = value[0];
        break;
      case kParamCallingTsap:
        if (len > kMaxSelector) Malformed("calling TSAP too long");
        t.calling_tsel = value;
        break;
      case kParamCalledTsap:
        if (len > kMaxSelector) Malformed("called TSAP too long");
        t.called_tsel = value;
        break;
      default:  // preferred maximum TPDU size, checksum, options: not used in class 0
        break;
    }
    i += 2 + len;
  }
}

}  // namespace

Tpdu DecodeTpdu(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) Malformed("TPDU shorter than two octets");
  size_t li = bytes[0];
  if (li == 255) Malformed("length indicator 255 is reserved");
  if (li + 1 > bytes.size()) Malformed(fmt::format("length indicator {} overruns the TPDU", li));
  auto header = bytes.subspan(1, li);
  auto rest = bytes.subspan(li + 1);
  Tpdu t;
  uint8_t code = header[0] & 0xF0;
  switch (code) {
    case 0xE0:
    case 0xD0:
      t.type = code == 0xE0 ? TpduType::kConnectRequest : TpduType::kConnectConfirm;
      if (li < 6) Malformed("connect TPDU header too short");
      t.dst_ref = Be16(&header[1]);
      t.src_ref = Be16(&header[3]);
      t.class_option = header[5];
      DecodeConnectParams(header.subspan(6), t);
      t.data = rest;
      break;
    case 0x80:
      t.type = TpduType::kDisconnectRequest;
      if (li < 6) Malformed("DR header too short");
      t.dst_ref = Be16(&header[1]);
      t.src_ref = Be16(&header[3]);
      t.reason = header[5];
      t.data = rest;
      break;
    case 0xF0:
      t.type = TpduType::kData;
      if (li != 2) Malformed(fmt::format("DT length indicator {} (class 0 uses 2)", li));
      t.eot = (header[1] & 0x80) != 0;
      t.data = rest;
      break;
    case 0x70:
      t.type = TpduType::kError;
      if (li < 4) Malformed("ER header too short");
      t.dst_ref = Be16(&header[1]);
      t.reason = header[3];
      break;
    default:
      Malformed(fmt::format("unknown TPDU code 0x{:02X}", header[0]));
  }
  return t;
}

void AppendConnectTpdu(std::vector<uint8_t>& out, TpduType type, const ConnectParams& p) {
  if (p.calling_tsel.size() > kMaxSelector || p.called_tsel.size() > kMaxSelector) {
    throw IsoError(IsoErrorKind::kUsage, "transport selector longer than 32 octets");
  }
  size_t li_pos = out.size();
  out.push_back(0);
  out.push_back(static_cast<uint8_t>(type));
  PutBe16(out, p.dst_ref);
  PutBe16(out, p.src_ref);
  out.push_back(p.class_option);
  if (p.tpdu_size_code != 0) PutParam(out, kParamTpduSize, std::span(&p.tpdu_size_code, 1));
  if (!p.calling_tsel.empty()) PutParam(out, kParamCallingTsap, p.calling_tsel);
  if (!p.called_tsel.empty()) PutParam(out, kParamCalledTsap, p.called_tsel);
  out[li_pos] = static_cast<uint8_t>(out.size() - li_pos - 1);
}

void AppendDataTpdu(std::vector<uint8_t>& out, bool eot, std::span<const uint8_t> data) {
  out.push_back(2);
  out.push_back(static_cast<uint8_t>(TpduType::kData));
  out.push_back(eot ? 0x80 : 0x00);
  out.insert(out.end(), data.begin(), data.end());
}

void AppendDisconnectTpdu(std::vector<uint8_t>& out, uint16_t dst_ref, uint16_t src_ref,
                          uint8_t reason) {
  out.push_back(6);
  out.push_back(static_cast<uint8_t>(TpduType::kDisconnectRequest));
  PutBe16(out, dst_ref);
  PutBe16(out, src_ref);
  out.push_back(reason);
}

void AppendErrorTpdu(std::vector<uint8_t>& out, uint16_t dst_ref, uint8_t cause,
                     std::span<const uint8_t> rejected) {
  rejected = rejected.first(std::min<size_t>(rejected.size(), 32));
  size_t li_pos = out.size();
  out.push_back(0);
  out.push_back(static_cast<uint8_t>(TpduType::kError));
  PutBe16(out, dst_ref);
  out.push_back(cause);
  if (!rejected.empty()) PutParam(out, kParamInvalidTpdu, rejected);
  out[li_pos] = static_cast<uint8_t>(out.size() - li_pos - 1);
}

uint8_t NegotiateTpduSize(uint8_t proposed_code, uint8_t max_code) {
  if (proposed_code == 0) proposed_code = kMinTpduSizeCode;
  if (proposed_code < kMinTpduSizeCode) Malformed(fmt::format("TPDU size code {}", proposed_code));
  max_code = std::clamp(max_code, kMinTpduSizeCode, kMaxTpduSizeCode);
  return std::min(std::min(proposed_code, kMaxTpduSizeCode), max_code);
}

}  // namespace mms::iso
