#include "mms/iso/session.h"

#include <fmt/format.h>

#include "mms/iso/error.h"

namespace mms::iso {
namespace {

// Parameter codes.
constexpr uint8_t kPgiConnectAcceptItem = 5;
constexpr uint8_t kPiTransportDisconnect = 17;
constexpr uint8_t kPiProtocolOptions = 19;
constexpr uint8_t kPiUserRequirements = 20;
constexpr uint8_t kPiVersionNumber = 22;
constexpr uint8_t kPiEnclosureItem = 25;
constexpr uint8_t kPiReasonCode = 50;
constexpr uint8_t kPiCallingSsel = 51;
constexpr uint8_t kPiCalledSsel = 52;
constexpr uint8_t kPgiUserData = 193;
constexpr uint8_t kPgiExtendedUserData = 194;

constexpr size_t kMaxConnectUserData = 512;
constexpr size_t kMaxExtendedUserData = 10240;

[[noreturn]] void Malformed(const std::string& what) {
  throw IsoError(IsoErrorKind::kMalformed, "session: " + what);
}

// A code/length/value unit (SPDU, PGI or PI). The length is one octet, or 255 and two more.
struct Unit {
  uint8_t code;
  std::span<const uint8_t> value;
  size_t size;  // octets taken in total
};

Unit ReadUnit(std::span<const uint8_t> in) {
  if (in.size() < 2) Malformed("truncated header");
  size_t len = in[1];
  size_t hdr = 2;
  if (len == 255) {
    if (in.size() < 4) Malformed("truncated length");
    len = (static_cast<size_t>(in[2]) << 8) | in[3];
    hdr = 4;
  }
  if (in.size() - hdr < len) Malformed(fmt::format("unit {} overruns by {}", in[0], len));
  return Unit{in[0], in.subspan(hdr, len), hdr + len};
}

void PutLength(std::vector<uint8_t>& out, size_t len) {
  if (len < 255) {
    out.push_back(static_cast<uint8_t>(len));
  } else {
    out.push_back(255);
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.push_back(static_cast<uint8_t>(len));
  }
}

void PutUnit(std::vector<uint8_t>& out, uint8_t code, std::span<const uint8_t> value) {
  if (value.size() > 65535) throw IsoError(IsoErrorKind::kTooLarge, "session unit too long");
  out.push_back(code);
  PutLength(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

void PutByteUnit(std::vector<uint8_t>& out, uint8_t code, uint8_t value) {
  PutUnit(out, code, std::span(&value, 1));
}

uint8_t OneOctet(const Unit& u) {
  if (u.value.size() != 1) Malformed(fmt::format("parameter {} must be one octet", u.code));
  return u.value[0];
}

std::span<const uint8_t> Selector(const Unit& u) {
  if (u.value.size() > kMaxSessionSelector) Malformed("session selector too long");
  return u.value;
}

void DecodeParams(std::span<const uint8_t> params, Spdu& s, bool nested) {
  while (!params.empty()) {
    Unit u = ReadUnit(params);
    params = params.subspan(u.size);
    switch (u.code) {
      case kPgiConnectAcceptItem:
        if (nested) Malformed("nested connect/accept item");
        DecodeParams(u.value, s, true);
        break;
      case kPiProtocolOptions:
        s.protocol_options = OneOctet(u);
        break;
      case kPiVersionNumber:
        s.version_mask = OneOctet(u);
        break;
      case kPiUserRequirements:
        if (u.value.size() != 2) Malformed("session requirements must be two octets");
        s.user_requirements = static_cast<uint16_t>((u.value[0] << 8) | u.value[1]);
        break;
      case kPiTransportDisconnect:
        s.transport_disconnect = OneOctet(u);
        break;
      case kPiCallingSsel:
        s.calling_ssel = Selector(u);
        break;
      case kPiCalledSsel:
        s.called_ssel = Selector(u);
        break;
      case kPiReasonCode:
        if (u.value.empty()) Malformed("empty reason code");
        s.reason = u.value[0];
        s.user_data = u.value.subspan(1);
        break;
      case kPiEnclosureItem:
        // Only an SPDU that is both first and last segment is supported.
        if (OneOctet(u) != 3) {
          throw IsoError(IsoErrorKind::kProtocol, "session: segmented SSDUs are not supported");
        }
        break;
      case kPgiUserData:
      case kPgiExtendedUserData:
        if (nested) Malformed("user data inside a parameter group");
        s.user_data = u.value;
        break;
      default:  // tokens, serial numbers, references, TSDU maximum size: no meaning here
        break;
    }
  }
}

void AppendSpdu(std::vector<uint8_t>& out, SpduType type, const std::vector<uint8_t>& params) {
  PutUnit(out, static_cast<uint8_t>(type), params);
}

void PutUserData(std::vector<uint8_t>& params, std::span<const uint8_t> user_data) {
  if (!user_data.empty()) PutUnit(params, kPgiUserData, user_data);
}

}  // namespace

Spdu DecodeSpdu(std::span<const uint8_t> tsdu) {
  Unit first = ReadUnit(tsdu);
  Spdu s;
  switch (first.code) {
    case 1: {
      // A category 0 GT comes first; the DT follows. A TSDU whose first SPDU is not followed by
      // another SI of 1 carries the DT alone (user information never starts with octet 1 here).
      Unit dt = first;
      auto rest = tsdu.subspan(first.size);
      if (!rest.empty() && rest[0] == 1) {
        dt = ReadUnit(rest);
        rest = rest.subspan(dt.size);
      }
      s.type = SpduType::kData;
      DecodeParams(dt.value, s, true);
      s.user_data = rest;
      return s;
    }
    case 8:
    case 9:
    case 10:
    case 12:
    case 13:
    case 14:
    case 25:
    case 26:
      s.type = static_cast<SpduType>(first.code);
      break;
    default:
      Malformed(fmt::format("unsupported SPDU {}", first.code));
  }
  if (first.size != tsdu.size()) Malformed("bytes after the SPDU");
  DecodeParams(first.value, s, false);
  return s;
}

void AppendConnectSpdu(std::vector<uint8_t>& out, SpduType type, const SessionConnectParams& p,
                       std::span<const uint8_t> user_data) {
  if (p.calling_ssel.size() > kMaxSessionSelector || p.called_ssel.size() > kMaxSessionSelector) {
    throw IsoError(IsoErrorKind::kUsage, "session selector longer than 16 octets");
  }
  std::vector<uint8_t> params;
  std::vector<uint8_t> item;
  PutByteUnit(item, kPiProtocolOptions, 0);
  PutByteUnit(item, kPiVersionNumber, p.version_mask);
  PutUnit(params, kPgiConnectAcceptItem, item);
  const uint8_t req[2] = {static_cast<uint8_t>(p.user_requirements >> 8),
                          static_cast<uint8_t>(p.user_requirements)};
  PutUnit(params, kPiUserRequirements, req);
  if (type == SpduType::kConnect && !p.calling_ssel.empty()) {
    PutUnit(params, kPiCallingSsel, p.calling_ssel);
  }
  if (!p.called_ssel.empty()) PutUnit(params, kPiCalledSsel, p.called_ssel);
  if (type == SpduType::kConnect && user_data.size() > kMaxConnectUserData) {
    if (user_data.size() > kMaxExtendedUserData) {
      throw IsoError(IsoErrorKind::kTooLarge, "connect user data exceeds 10240 octets");
    }
    PutUnit(params, kPgiExtendedUserData, user_data);
  } else {
    PutUserData(params, user_data);
  }
  AppendSpdu(out, type, params);
}

void AppendDataSpdu(std::vector<uint8_t>& out, std::span<const uint8_t> user_data) {
  const uint8_t prefix[] = {1, 0, 1, 0};
  out.insert(out.end(), std::begin(prefix), std::end(prefix));
  out.insert(out.end(), user_data.begin(), user_data.end());
}

void AppendFinishSpdu(std::vector<uint8_t>& out, std::span<const uint8_t> user_data) {
  std::vector<uint8_t> params;
  PutByteUnit(params, kPiTransportDisconnect, kTdRelease);
  PutUserData(params, user_data);
  AppendSpdu(out, SpduType::kFinish, params);
}

void AppendDisconnectSpdu(std::vector<uint8_t>& out, std::span<const uint8_t> user_data) {
  std::vector<uint8_t> params;
  PutUserData(params, user_data);
  AppendSpdu(out, SpduType::kDisconnect, params);
}

void AppendRefuseSpdu(std::vector<uint8_t>& out, uint8_t reason,
                      std::span<const uint8_t> user_data) {
  std::vector<uint8_t> params;
  PutByteUnit(params, kPiTransportDisconnect, kTdRelease);
  std::vector<uint8_t> value{reason};
  value.insert(value.end(), user_data.begin(), user_data.end());
  PutUnit(params, kPiReasonCode, value);
  AppendSpdu(out, SpduType::kRefuse, params);
}

void AppendAbortSpdu(std::vector<uint8_t>& out, std::span<const uint8_t> user_data) {
  std::vector<uint8_t> params;
  PutByteUnit(params, kPiTransportDisconnect, kTdRelease | kTdUserAbort);
  PutUserData(params, user_data);
  AppendSpdu(out, SpduType::kAbort, params);
}

void AppendAbortAcceptSpdu(std::vector<uint8_t>& out) {
  AppendSpdu(out, SpduType::kAbortAccept, {});
}

}  // namespace mms::iso
