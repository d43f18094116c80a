#include "sv/frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "asn1/writer.h"

namespace sv {

namespace {

using asn1::Context;
using asn1::Element;
using asn1::Reader;

constexpr asn1::Tag kSavPduTag = asn1::Application(0, true);
constexpr asn1::Tag kAsduTag = asn1::kSequenceTag;
constexpr uint32_t kMaxAsdus = std::numeric_limits<uint16_t>::max();

// Context tags of the savPdu and ASDU fields.
enum SavField : uint32_t { kNoAsdu = 0, kSecurity = 1, kAsdus = 2 };
enum AsduField : uint32_t {
  kSvId = 0,
  kDatSet = 1,
  kSmpCnt = 2,
  kConfRev = 3,
  kRefrTm = 4,
  kSmpSynch = 5,
  kSmpRate = 6,
  kSeqData = 7,
  kSmpMod = 8,
  kGmIdentity = 9,
};

// An unsigned number of `size` octets, big-endian, as an OCTET STRING.
void WriteFixed(asn1::Writer& w, uint32_t field, uint64_t value, size_t size) {
  std::vector<uint8_t> octets(size);
  for (size_t i = 0; i < size; ++i) octets[size - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
  w.OctetString(Context(field), octets);
}

std::vector<uint8_t> ReadOctets(const Element& element, size_t size, std::string_view what) {
  std::vector<uint8_t> octets = asn1::DecodeOctetString(element);
  if (octets.size() != size) {
    Reader::Fail(fmt::format("{} holds {} octets instead of {}", what, octets.size(), size),
                 element.offset);
  }
  return octets;
}

uint64_t ReadFixed(const Element& element, size_t size, std::string_view what) {
  uint64_t value = 0;
  for (uint8_t octet : ReadOctets(element, size, what)) value = value << 8 | octet;
  return value;
}

std::array<uint8_t, 8> ReadEight(const Element& element, std::string_view what) {
  const std::vector<uint8_t> octets = ReadOctets(element, 8, what);
  std::array<uint8_t, 8> out{};
  std::copy(octets.begin(), octets.end(), out.begin());
  return out;
}

void EncodeAsdu(asn1::Writer& w, const Asdu& asdu) {
  w.Constructed(kAsduTag, [&] {
    w.String(Context(kSvId), asdu.sv_id);
    if (asdu.dat_set) w.String(Context(kDatSet), *asdu.dat_set);
    WriteFixed(w, kSmpCnt, asdu.smp_cnt, 2);
    WriteFixed(w, kConfRev, asdu.conf_rev, 4);
    if (asdu.refr_tm) w.OctetString(Context(kRefrTm), *asdu.refr_tm);
    WriteFixed(w, kSmpSynch, asdu.smp_synch, 1);
    if (asdu.smp_rate) WriteFixed(w, kSmpRate, *asdu.smp_rate, 2);
    w.OctetString(Context(kSeqData), asdu.seq_data);
    if (asdu.smp_mod) WriteFixed(w, kSmpMod, *asdu.smp_mod, 2);
    if (asdu.gm_identity) w.OctetString(Context(kGmIdentity), *asdu.gm_identity);
  });
}

Asdu DecodeAsdu(const Reader& outer, const Element& element) {
  Reader r = outer.Enter(element);
  Asdu asdu;
  asdu.sv_id = asn1::DecodeString(r.Read(Context(kSvId)));
  if (auto dat_set = r.ReadIf(Context(kDatSet))) asdu.dat_set = asn1::DecodeString(*dat_set);
  asdu.smp_cnt = static_cast<uint16_t>(ReadFixed(r.Read(Context(kSmpCnt)), 2, "smpCnt"));
  asdu.conf_rev = static_cast<uint32_t>(ReadFixed(r.Read(Context(kConfRev)), 4, "confRev"));
  if (auto refr_tm = r.ReadIf(Context(kRefrTm))) asdu.refr_tm = ReadEight(*refr_tm, "refrTm");
  asdu.smp_synch = static_cast<uint8_t>(ReadFixed(r.Read(Context(kSmpSynch)), 1, "smpSynch"));
  if (auto smp_rate = r.ReadIf(Context(kSmpRate))) {
    asdu.smp_rate = static_cast<uint16_t>(ReadFixed(*smp_rate, 2, "smpRate"));
  }
  asdu.seq_data = asn1::DecodeOctetString(r.Read(Context(kSeqData)));
  if (auto smp_mod = r.ReadIf(Context(kSmpMod))) {
    asdu.smp_mod = static_cast<uint16_t>(ReadFixed(*smp_mod, 2, "smpMod"));
  }
  if (auto gm = r.ReadIf(Context(kGmIdentity))) asdu.gm_identity = ReadEight(*gm, "gmIdentity");
  r.ExpectEnd();
  return asdu;
}

std::vector<Asdu> DecodeSavPdu(std::span<const uint8_t> bytes) {
  Reader outer(bytes);
  const Element top = outer.Read(kSavPduTag);
  outer.ExpectEnd();
  Reader r = outer.Enter(top);
  const Element count_element = r.Read(Context(kNoAsdu));
  const auto count = asn1::DecodeIntegerIn(count_element, 1, kMaxAsdus, "noASDU");
  if (auto next = r.Peek();
      next && next->tag.tag_class == asn1::TagClass::kContext && next->tag.number == kSecurity) {
    r.Read();
  }
  const Element list = r.Read(Context(kAsdus, true));
  r.ExpectEnd();
  Reader items = r.Enter(list);
  std::vector<Asdu> asdus;
  while (!items.AtEnd()) asdus.push_back(DecodeAsdu(items, items.Read(kAsduTag)));
  if (asdus.size() != static_cast<size_t>(count)) {
    Reader::Fail(fmt::format("{} ASDUs where noASDU says {}", asdus.size(), count),
                 count_element.offset);
  }
  return asdus;
}

uint32_t BigEndian32(const std::vector<uint8_t>& data, size_t offset) {
  if (offset > data.size() || data.size() - offset < 4) {
    throw std::out_of_range(
        fmt::format("offset {} is past the {} octets of seqData", offset, data.size()));
  }
  return uint32_t{data[offset]} << 24 | uint32_t{data[offset + 1]} << 16 |
         uint32_t{data[offset + 2]} << 8 | data[offset + 3];
}

}  // namespace

int32_t Asdu::Int32At(size_t offset) const {
  return static_cast<int32_t>(BigEndian32(seq_data, offset));
}

uint32_t Asdu::Uint32At(size_t offset) const { return BigEndian32(seq_data, offset); }

std::vector<uint8_t> EncodeFrame(const Frame& frame) {
  if (frame.asdus.empty() || frame.asdus.size() > kMaxAsdus) {
    throw std::invalid_argument(fmt::format("a Sampled Values frame holds 1 to {} ASDUs, not {}",
                                            kMaxAsdus, frame.asdus.size()));
  }
  asn1::Writer w;
  w.Constructed(kSavPduTag, [&] {
    w.Unsigned(Context(kNoAsdu), frame.asdus.size());
    w.Constructed(Context(kAsdus, true), [&] {
      for (const Asdu& asdu : frame.asdus) EncodeAsdu(w, asdu);
    });
  });
  return goose::EncodeWithHeader(frame, kEtherType, w.bytes());
}

Frame DecodeFrame(std::span<const uint8_t> bytes) {
  const goose::Header header = goose::DecodeHeader(bytes, kEtherType);
  Frame frame;
  static_cast<goose::LinkHeader&>(frame) = header;
  try {
    frame.asdus = DecodeSavPdu(header.PduBytes(bytes));
  } catch (const DecodeError& error) {
    throw DecodeError(error.message(), error.offset() + header.pdu_offset);
  }
  return frame;
}

}  // namespace sv
