#include "goose/frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "asn1/writer.h"

namespace goose {

namespace {

using asn1::Application;
using asn1::Context;
using asn1::Element;
using asn1::Reader;

constexpr asn1::Tag kGoosePduTag = Application(1, true);
constexpr size_t kMacHeaderSize = 12;  // destination and source
constexpr size_t kVlanTagSize = 4;
// The shortest frame that can hold the link header, the APPID header and an empty PDU.
constexpr size_t kMinFrameSize = kMacHeaderSize + 2 + kAppHeaderSize;

// Context tags of the goosePdu fields.
enum Field : uint32_t {
  kGocbRef = 0,
  kTimeAllowedToLive = 1,
  kDatSet = 2,
  kGoId = 3,
  kTime = 4,
  kStNum = 5,
  kSqNum = 6,
  kSimulation = 7,
  kConfRev = 8,
  kNdsCom = 9,
  kNumDatSetEntries = 10,
  kAllData = 11,
};

void PutU16(std::vector<uint8_t>& out, size_t at, uint16_t value) {
  out[at] = static_cast<uint8_t>(value >> 8);
  out[at + 1] = static_cast<uint8_t>(value);
}

uint16_t GetU16(std::span<const uint8_t> in, size_t at) {
  return static_cast<uint16_t>((in[at] << 8) | in[at + 1]);
}

uint32_t DecodeU32(const Element& element, std::string_view what) {
  return static_cast<uint32_t>(
      asn1::DecodeIntegerIn(element, 0, std::numeric_limits<uint32_t>::max(), what));
}

// Reads allData and checks it against numDatSetEntries.
std::vector<mms::Value> DecodeAllData(const Reader& reader, const Element& all_data, uint32_t count,
                                      int max_nesting) {
  std::vector<mms::Value> values;
  Reader items = reader.Enter(all_data);
  while (!items.AtEnd()) {
    const Element item = items.Read();
    values.push_back(mms::DecodeData(items, item, max_nesting));
  }
  if (values.size() != count) {
    Reader::Fail(
        fmt::format("allData holds {} values, numDatSetEntries says {}", values.size(), count),
        all_data.offset);
  }
  return values;
}

}  // namespace

std::string FormatMac(const MacAddress& mac) {
  return fmt::format("{:02X}-{:02X}-{:02X}-{:02X}-{:02X}-{:02X}", mac[0], mac[1], mac[2], mac[3],
                     mac[4], mac[5]);
}

std::array<uint8_t, 8> UtcTimeFromNs(uint64_t ns, uint8_t quality) {
  const uint64_t seconds = ns / 1'000'000'000u;
  const uint64_t fraction = (ns % 1'000'000'000u) * 0x1000000u / 1'000'000'000u;
  return {static_cast<uint8_t>(seconds >> 24),  static_cast<uint8_t>(seconds >> 16),
          static_cast<uint8_t>(seconds >> 8),   static_cast<uint8_t>(seconds),
          static_cast<uint8_t>(fraction >> 16), static_cast<uint8_t>(fraction >> 8),
          static_cast<uint8_t>(fraction),       quality};
}

std::vector<uint8_t> EncodePdu(const Pdu& pdu) {
  asn1::Writer w;
  w.Constructed(kGoosePduTag, [&] {
    w.String(Context(kGocbRef), pdu.gocb_ref);
    w.Unsigned(Context(kTimeAllowedToLive), pdu.time_allowed_to_live_ms);
    w.String(Context(kDatSet), pdu.dat_set);
    if (pdu.go_id) w.String(Context(kGoId), *pdu.go_id);
    w.OctetString(Context(kTime), pdu.t);
    w.Unsigned(Context(kStNum), pdu.st_num);
    w.Unsigned(Context(kSqNum), pdu.sq_num);
    w.Boolean(Context(kSimulation), pdu.simulation);
    w.Unsigned(Context(kConfRev), pdu.conf_rev);
    w.Boolean(Context(kNdsCom), pdu.nds_com);
    w.Unsigned(Context(kNumDatSetEntries), pdu.all_data.size());
    w.Constructed(Context(kAllData, true), [&] {
      for (const mms::Value& value : pdu.all_data) mms::EncodeData(w, value);
    });
  });
  return w.Take();
}

std::vector<uint8_t> EncodeWithHeader(const LinkHeader& header, uint16_t ether_type,
                                      std::span<const uint8_t> pdu) {
  const size_t size = kMacHeaderSize + (header.vlan ? kVlanTagSize : 0) + 2 + kAppHeaderSize;
  if (size + pdu.size() > kMaxFrameSize) {
    throw std::length_error(fmt::format("a frame of {} octets exceeds the {} octets allowed",
                                        size + pdu.size(), kMaxFrameSize));
  }
  std::vector<uint8_t> out(size);
  std::copy(header.destination.begin(), header.destination.end(), out.begin());
  std::copy(header.source.begin(), header.source.end(), out.begin() + 6);
  size_t at = kMacHeaderSize;
  if (header.vlan) {
    const VlanTag& tag = *header.vlan;
    if (tag.priority > 7 || tag.id > 0x0FFF) {
      throw std::invalid_argument(
          fmt::format("VLAN priority {} and identifier {} cannot be tagged", tag.priority, tag.id));
    }
    PutU16(out, at, kVlanEtherType);
    PutU16(out, at + 2,
           static_cast<uint16_t>(tag.priority << 13 | (tag.drop_eligible ? 0x1000 : 0) | tag.id));
    at += kVlanTagSize;
  }
  PutU16(out, at, ether_type);
  PutU16(out, at + 2, header.app_id);
  PutU16(out, at + 4, static_cast<uint16_t>(kAppHeaderSize + pdu.size()));
  PutU16(out, at + 6, header.reserved1);
  PutU16(out, at + 8, header.reserved2);
  out.insert(out.end(), pdu.begin(), pdu.end());
  return out;
}

std::vector<uint8_t> EncodeFrame(const Frame& frame) {
  return EncodeWithHeader(frame, kEtherType, EncodePdu(frame.pdu));
}

Header DecodeHeader(std::span<const uint8_t> frame, uint16_t expected_type) {
  if (frame.size() < kMinFrameSize) {
    Reader::Fail(fmt::format("a frame of {} octets is too short", frame.size()), frame.size());
  }
  Header header;
  std::copy_n(frame.begin(), 6, header.destination.begin());
  std::copy_n(frame.begin() + 6, 6, header.source.begin());
  size_t at = kMacHeaderSize;
  uint16_t ether_type = GetU16(frame, at);
  if (ether_type == kVlanEtherType) {
    if (frame.size() < kMinFrameSize + kVlanTagSize) {
      Reader::Fail("the tagged frame is too short", frame.size());
    }
    const uint16_t tci = GetU16(frame, at + 2);
    header.vlan = VlanTag{static_cast<uint8_t>(tci >> 13), static_cast<uint16_t>(tci & 0x0FFF),
                          (tci & 0x1000) != 0};
    at += kVlanTagSize;
    ether_type = GetU16(frame, at);
  }
  if (ether_type != expected_type) {
    Reader::Fail(
        fmt::format("EtherType 0x{:04X} where 0x{:04X} was expected", ether_type, expected_type),
        at);
  }
  at += 2;
  header.app_id = GetU16(frame, at);
  header.length = GetU16(frame, at + 2);
  header.reserved1 = GetU16(frame, at + 4);
  header.reserved2 = GetU16(frame, at + 6);
  if (header.length < kAppHeaderSize || at + header.length > frame.size()) {
    Reader::Fail(fmt::format("length {} does not fit the {} octets after the EtherType",
                             header.length, frame.size() - at),
                 at + 2);
  }
  header.pdu_offset = at + kAppHeaderSize;
  return header;
}

Pdu DecodePdu(std::span<const uint8_t> bytes, const DecodeOptions& options, size_t base) {
  try {
    Reader outer(bytes, mms::ReaderLimits(options.max_nesting));
    const Element top = outer.Read(kGoosePduTag);
    outer.ExpectEnd();
    Reader r = outer.Enter(top);
    Pdu pdu;
    pdu.gocb_ref = asn1::DecodeString(r.Read(Context(kGocbRef)));
    pdu.time_allowed_to_live_ms =
        DecodeU32(r.Read(Context(kTimeAllowedToLive)), "timeAllowedtoLive");
    pdu.dat_set = asn1::DecodeString(r.Read(Context(kDatSet)));
    if (auto go_id = r.ReadIf(Context(kGoId))) pdu.go_id = asn1::DecodeString(*go_id);
    const Element t = r.Read(Context(kTime));
    const std::vector<uint8_t> t_octets = asn1::DecodeOctetString(t);
    if (t_octets.size() != pdu.t.size()) {
      Reader::Fail(fmt::format("t holds {} octets instead of 8", t_octets.size()), t.offset);
    }
    std::copy(t_octets.begin(), t_octets.end(), pdu.t.begin());
    pdu.st_num = DecodeU32(r.Read(Context(kStNum)), "stNum");
    pdu.sq_num = DecodeU32(r.Read(Context(kSqNum)), "sqNum");
    if (auto simulation = r.ReadIf(Context(kSimulation))) {
      pdu.simulation = asn1::DecodeBoolean(*simulation);
    }
    pdu.conf_rev = DecodeU32(r.Read(Context(kConfRev)), "confRev");
    if (auto nds_com = r.ReadIf(Context(kNdsCom))) pdu.nds_com = asn1::DecodeBoolean(*nds_com);
    const uint32_t count = DecodeU32(r.Read(Context(kNumDatSetEntries)), "numDatSetEntries");
    const Element all_data = r.Read(Context(kAllData, true));
    r.ExpectEnd();
    if (!options.keep_bad_data) {
      pdu.all_data = DecodeAllData(r, all_data, count, options.max_nesting);
    } else {
      try {
        pdu.all_data = DecodeAllData(r, all_data, count, options.max_nesting);
      } catch (const DecodeError& error) {
        pdu.data_error = fmt::format("{} at offset {}", error.message(), error.offset() + base);
      }
    }
    return pdu;
  } catch (const DecodeError& error) {
    if (base == 0) throw;
    throw DecodeError(error.message(), error.offset() + base);
  }
}

Frame DecodeFrame(std::span<const uint8_t> bytes, const DecodeOptions& options) {
  const Header header = DecodeHeader(bytes);
  Frame frame;
  static_cast<LinkHeader&>(frame) = header;
  frame.pdu = DecodePdu(header.PduBytes(bytes), options, header.pdu_offset);
  return frame;
}

}  // namespace goose
