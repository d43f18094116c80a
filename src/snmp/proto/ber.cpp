/*
 * Turns SNMP messages into BER bytes and back. Decoding runs a Reader over the input and peels one
 * element at a time: the message, then its version, then either a community and PDU or the v3
 * header, security parameters and scoped PDU. The contents handed down are views, and text and
 * numbers are copied out of them before Decode returns. Encoding goes the other way through nested
 * callbacks on one asn1::Writer. A v3 message is parsed from the copy kept in its header, because
 * the recorded authentication offset must refer to that copy.
 */
#include "snmp/proto/ber.h"

#include <fmt/format.h>

namespace snmp::proto {
namespace detail {
namespace {

[[noreturn]] void Malformed(const std::string& detail) { throw MalformedError(detail); }

std::string Hex2(uint8_t b) { return fmt::format("{:02x}", b); }

}  // namespace

// Splits an identifier byte: the top two bits are the class, 0x20 marks a constructed element and
// the low five bits are the number. 0xA2 gives class 2, constructed, number 2.
asn1::Tag TagOf(uint8_t b) {
  return asn1::Tag{static_cast<asn1::TagClass>(b >> 6), (b & 0x20) != 0,
                   static_cast<uint32_t>(b & 0x1f)};
}

// Takes one element off the front. The cursor moves only after all checks have passed, so a throw
// leaves it where it was.
Reader::Element Reader::Next() {
  if (data_.size() < 2) Malformed("truncated element");
  const uint8_t tag = data_[0];
  const uint8_t first = data_[1];
  size_t header = 2;
  size_t length = first;
  if (first >= 0x80) {
    // In the long form the low seven bits count the length bytes that follow: 82 01 00 means two
    // bytes and a length of 256. A count of 0 would be the indefinite form, which is refused, and
    // at most 4 bytes keep the length within 32 bits.
    const size_t count = first & 0x7f;
    if (count == 0 || count > 4 || count > data_.size() - 2) Malformed("bad length");
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | data_[2 + i];
    header += count;
  }
  // The header is known to fit here, so the subtraction cannot wrap, whereas adding header and
  // length could on a 32-bit size_t.
  if (length > data_.size() - header) Malformed("length beyond packet");
  Element e{tag, data_.subspan(header, length)};
  data_ = data_.subspan(header + length);
  return e;
}

// The element is consumed before its tag is compared, so after a mismatch the cursor already
// stands behind it.
std::span<const uint8_t> Reader::Expect(uint8_t tag, const char* what) {
  const Element e = Next();
  if (e.tag != tag)
    Malformed(std::string(what) + ": tag 0x" + Hex2(e.tag) + ", want 0x" + Hex2(tag));
  return e.contents;
}

int64_t Reader::Integer(const char* what) { return DecodeInt(Expect(kInteger, what)); }

int64_t DecodeInt(std::span<const uint8_t> c) {
  if (c.empty() || c.size() > 8) Malformed("integer size");
  // Starting from all ones for a negative first byte extends the sign as the bytes are shifted in:
  // ff 7f becomes -129, and 00 80 becomes 128.
  uint64_t v = static_cast<int8_t>(c[0]) < 0 ? ~uint64_t{0} : 0;
  for (uint8_t b : c) v = (v << 8) | b;
  return static_cast<int64_t>(v);
}

uint64_t DecodeUint(std::span<const uint8_t> c) {
  // A ninth byte is accepted only as a leading zero, which the encoding needs when the top bit of
  // a 64-bit number is set.
  if (c.empty() || c.size() > 9 || (c.size() == 9 && c[0] != 0)) Malformed("unsigned size");
  uint64_t v = 0;
  for (uint8_t b : c) v = (v << 8) | b;
  return v;
}

void DecodeOIDInto(std::span<const uint8_t> c, OID& out) {
  if (c.empty()) Malformed("empty OID");
  OID::Arcs& arcs = out.mutable_arcs();
  arcs.resize(c.size() + 1);  // at most one arc per byte, and two from the first
  uint32_t* at = arcs.data();
  size_t i = 0;
  // The first sub-identifier holds two arcs and may reach 2 * 40 + 4294967295.
  uint64_t sub = 0;
  // A sub-identifier is encoded in as few bytes as possible: it never starts with 0x80.
  if (c[0] == 0x80) Malformed("OID arc with a leading 0x80 byte");
  for (;; ++i) {
    if (i == c.size()) Malformed("OID ends inside an arc");
    sub = (sub << 7) | (c[i] & 0x7f);
    // Checked on each round, before the next shift, so a long run of continuation bytes cannot
    // overflow the 64-bit accumulator.
    if (sub > 4294967375ull) Malformed("OID arc too large");
    if (!(c[i] & 0x80)) break;
  }
  // The first two arcs share one number, 40 * first + second. 43 gives 1 and 3; from 80 on the
  // first arc is 2 and the second may exceed 39, so 120 gives 2 and 40.
  const uint64_t first = sub < 40 ? 0 : sub < 80 ? 1 : 2;
  *at++ = static_cast<uint32_t>(first);
  *at++ = static_cast<uint32_t>(sub - first * 40);
  sub = 0;
  for (++i; i < c.size(); ++i) {
    const uint8_t b = c[i];
    // A zero accumulator means that a new arc starts here. This holds because an arc may not begin
    // with 0x80: after any continuation byte the accumulator is nonzero. Arcs below 128 take this
    // short path.
    if (sub == 0 && b < 0x80) {
      *at++ = b;
      continue;
    }
    if (sub == 0 && b == 0x80) Malformed("OID arc with a leading 0x80 byte");
    sub = (sub << 7) | (b & 0x7f);
    if (sub > 0xFFFFFFFFull) Malformed("OID arc too large");
    if (b & 0x80) {
      if (i + 1 == c.size()) Malformed("OID ends inside an arc");
      continue;
    }
    *at++ = static_cast<uint32_t>(sub);
    sub = 0;
  }
  // Cuts the array back to the arcs written, since multi-byte arcs leave part of the reserved room
  // unused.
  arcs.resize(static_cast<size_t>(at - arcs.data()));
}

OID DecodeOID(std::span<const uint8_t> c) {
  OID out;
  DecodeOIDInto(c, out);
  return out;
}

// Sets the type and the one field that belongs to it. The other fields keep what they held, which
// is why the caller passes a fresh value; after a throw the type is already set.
void DecodeValueInto(uint8_t tag, std::span<const uint8_t> c, Value& v) {
  v.type = tag;
  switch (tag) {
    case kInteger:
      v.integer = DecodeInt(c);
      return;
    case kOctetString:
    case kIpAddress:
    case kOpaque:
      v.bytes.assign(AsText(c));
      return;
    // These types carry no data, so their contents are ignored.
    case kNull:
    case kNoSuchObject:
    case kNoSuchInstance:
    case kEndOfMibView:
      return;
    case kObjectIdentifier:
      DecodeOIDInto(c, v.oid);
      return;
    case kCounter32:
    case kGauge32:
    case kTimeTicks:
    case kCounter64:
      v.uint = DecodeUint(c);
      // DecodeUint accepts up to 64 bits for all four types; the three narrower ones are held to
      // 32 bits here.
      if (tag != kCounter64 && v.uint > 0xFFFFFFFFull) Malformed("32-bit value too large");
      return;
    default:
      Malformed("unknown value tag 0x" + Hex2(tag));
  }
}

Value DecodeValue(uint8_t tag, std::span<const uint8_t> c) {
  Value v;
  DecodeValueInto(tag, c, v);
  return v;
}

namespace {

// The contents of an OID into `out`, which holds at least 5 bytes per arc (and 10 in all);
// returns their length. Throws EncodeError for an invalid first pair of arcs.
size_t OIDContentsInto(const OID& given, uint8_t* out) {
  // Missing arcs count as 0, so an empty OID is encoded as 0.0, a single zero byte.
  const uint64_t a0 = given.size() > 0 ? given[0] : 0;
  const uint64_t a1 = given.size() > 1 ? given[1] : 0;
  // Below a first arc of 2 the second must be under 40, or two OIDs would share one encoding: 1.40
  // would give 80, the same as 2.0.
  if (a0 > 2 || (a0 < 2 && a1 >= 40)) {
    OID padded = given;
    while (padded.size() < 2) padded.push_back(0);
    throw EncodeError("invalid OID " + padded.String());
  }
  size_t n = 0;
  auto put = [&](uint64_t sub) {
    if (sub < 0x80) {
      out[n++] = static_cast<uint8_t>(sub);
      return;
    }
    uint8_t groups[10];
    int k = 0;
    // Collects seven-bit groups from the low end, then writes them in reverse with the
    // continuation bit on all but the last. 311 splits into 0x37 and 0x02 and is written as 82 37.
    do {
      groups[k++] = static_cast<uint8_t>(sub & 0x7f);
      sub >>= 7;
    } while (sub != 0);
    while (k > 1) out[n++] = static_cast<uint8_t>(groups[--k] | 0x80);
    out[n++] = groups[0];
  };
  put(a0 * 40 + a1);
  for (size_t i = 2; i < given.size(); ++i) put(given[i]);
  return n;
}

// Five groups of seven bits hold 35 bits, enough for a 32-bit arc and also for the joined first
// pair. Counting at least two arcs covers the shorter OIDs that are padded with zeros.
size_t OIDContentsBound(const OID& oid) { return 5 * std::max<size_t>(oid.size(), 2); }

}  // namespace

std::vector<uint8_t> EncodeOIDContents(const OID& given) {
  std::vector<uint8_t> out(OIDContentsBound(given));
  out.resize(OIDContentsInto(given, out.data()));
  return out;
}

void WriteOID(asn1::Writer& w, const OID& oid) {
  // Holds an OID of up to 64 arcs at 5 bytes each; longer ones go through a vector.
  uint8_t small[320];
  if (OIDContentsBound(oid) <= sizeof small) {
    w.Primitive(TagOf(kObjectIdentifier), {small, OIDContentsInto(oid, small)});
  } else {
    w.Primitive(TagOf(kObjectIdentifier), EncodeOIDContents(oid));
  }
}

void WriteInt(asn1::Writer& w, uint8_t tag, int64_t value) {
  // The shortest two's complement form: drop leading bytes that only repeat the sign.
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i)
    bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (56 - 8 * i));
  int start = 0;
  // A leading byte may go only if the next one still shows the same sign. 128 stays 00 80 and -129
  // stays ff 7f, while -1 shrinks to ff. Stopping at index 7 leaves at least one byte, so 0 is
  // written as 00.
  while (start < 7 && ((bytes[start] == 0x00 && !(bytes[start + 1] & 0x80)) ||
                       (bytes[start] == 0xff && (bytes[start + 1] & 0x80)))) {
    ++start;
  }
  w.Primitive(TagOf(tag), {bytes + start, static_cast<size_t>(8 - start)});
}

void WriteUint(asn1::Writer& w, uint8_t tag, uint64_t value) {
  // Big-endian without leading zeros, and a zero in front of a set top bit.
  uint8_t bytes[9];
  bytes[0] = 0;
  for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  int start = 1;
  while (start < 8 && bytes[start] == 0) ++start;
  // The byte stepped back to is zero, either a skipped leading one or bytes[0]. 128 becomes 00 80,
  // and the largest 64-bit number uses all nine bytes.
  if (bytes[start] & 0x80) --start;
  w.Primitive(TagOf(tag), {bytes + start, static_cast<size_t>(9 - start)});
}

void WriteValue(asn1::Writer& w, const Value& v) {
  switch (v.type) {
    case kInteger:
      WriteInt(w, kInteger, v.integer);
      return;
    case kOctetString:
    case kOpaque:
      w.Primitive(TagOf(v.type), AsBytes(v.bytes));
      return;
    case kNull:
    case kNoSuchObject:
    case kNoSuchInstance:
    case kEndOfMibView:
      w.Primitive(TagOf(v.type), {});
      return;
    case kObjectIdentifier:
      WriteOID(w, v.oid);
      return;
    case kIpAddress:
      // Checked before anything of this value is written, as the address has a fixed size.
      if (v.bytes.size() != 4) throw EncodeError("IpAddress needs 4 bytes");
      w.Primitive(TagOf(kIpAddress), AsBytes(v.bytes));
      return;
    case kCounter32:
    case kGauge32:
    case kTimeTicks:
    case kCounter64:
      WriteUint(w, v.type, v.uint);
      return;
    default:
      throw EncodeError(fmt::format("unknown value type 0x{:02x}", v.type));
  }
}

namespace {

void WriteVarBinds(asn1::Writer& w, const std::vector<VarBind>& binds) {
  w.Constructed(TagOf(0x30), [&] {
    for (const VarBind& b : binds) {
      w.Constructed(TagOf(0x30), [&] {
        WriteOID(w, b.name);
        // Adds the binding's OID to an error from its value. The name is written outside the try,
        // since its own error already shows the OID.
        try {
          WriteValue(w, b.value);
        } catch (const EncodeError& e) {
          throw EncodeError(b.name.String() + ": " + e.what());
        }
      });
    }
  });
}

std::vector<VarBind> DecodeVarBinds(Reader& r) {
  Reader list(r.Expect(0x30, "variable-bindings"));
  std::vector<VarBind> out;
  // Room for every binding up front; a malformed element is left to the reading below, so the
  // first failure in order is still the one reported.
  size_t count = 0;
  try {
    // The scan is a copy of the cursor, so counting does not move the list itself.
    for (Reader scan = list; !scan.empty(); ++count) scan.Next();
  } catch (const MalformedError&) {
  }
  out.reserve(count);
  while (!list.empty()) {
    Reader bind(list.Expect(0x30, "varbind"));
    // Decodes straight into the new last binding, which is fresh as DecodeValueInto requires. If a
    // later element throws, the whole vector is dropped.
    VarBind& vb = out.emplace_back();
    DecodeOIDInto(bind.Expect(kObjectIdentifier, "name"), vb.name);
    const Reader::Element value = bind.Next();
    DecodeValueInto(value.tag, value.contents, vb.value);
  }
  return out;
}

PDU DecodeTrapV1(Reader& r) {
  PDU pdu;
  pdu.type = kTrapV1;
  pdu.enterprise = DecodeOID(r.Expect(kObjectIdentifier, "enterprise"));
  const Reader::Element addr = r.Next();
  if (addr.tag != kIpAddress || addr.contents.size() != 4) Malformed("agent-addr");
  std::copy(addr.contents.begin(), addr.contents.end(), pdu.agent_addr.begin());
  // Both numbers are INTEGERs of the SMI (32 bits), and the specific one becomes the last arc
  // of the notification's OID: a value beyond that is no trap, not a number to be cut down.
  pdu.generic_trap = r.Integer("generic-trap");
  if (pdu.generic_trap < INT32_MIN || pdu.generic_trap > INT32_MAX) Malformed("generic-trap");
  pdu.specific_trap = r.Integer("specific-trap");
  if (pdu.specific_trap < 0 || pdu.specific_trap > INT32_MAX) Malformed("specific-trap");
  pdu.timestamp = static_cast<uint32_t>(DecodeUint(r.Expect(kTimeTicks, "time-stamp")));
  pdu.varbinds = DecodeVarBinds(r);
  return pdu;
}

// Reads the tag first because a v1 trap has a different body; the other types share the layout of
// request-id, two numbers and bindings.
PDU DecodePDU(Reader& r) {
  const Reader::Element e = r.Next();
  if (e.tag < 0xA0 || e.tag > 0xA8) Malformed("unknown PDU 0x" + Hex2(e.tag));
  Reader body(e.contents);
  if (e.tag == kTrapV1) return DecodeTrapV1(body);
  PDU pdu;
  pdu.type = e.tag;
  // Keeps the low 32 bits of the integer, so a peer that sends the id as unsigned 4294967295 gets
  // -1 here.
  pdu.request_id = static_cast<int32_t>(static_cast<uint32_t>(body.Integer("request-id")));
  pdu.error_status = body.Integer("error-status");
  pdu.error_index = body.Integer("error-index");
  pdu.varbinds = DecodeVarBinds(body);
  return pdu;
}

int32_t Low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// The bytes must be a view into h.raw, as the offset below is the distance between two pointers
// into that buffer. The fields are all read before the first is stored, so malformed input leaves
// the header as it was.
void DecodeUSM(std::span<const uint8_t> bytes, Header& h) {
  Reader outer(bytes);
  Reader r(outer.Expect(0x30, "UsmSecurityParameters"));
  const auto engine = r.Expect(kOctetString, "msgAuthoritativeEngineID");
  const int64_t boots = r.Integer("msgAuthoritativeEngineBoots");
  const int64_t time = r.Integer("msgAuthoritativeEngineTime");
  const auto user = r.Expect(kOctetString, "msgUserName");
  const auto auth = r.Expect(kOctetString, "msgAuthenticationParameters");
  const auto priv = r.Expect(kOctetString, "msgPrivacyParameters");
  h.engine_id = std::string(AsText(engine));
  h.boots = Low32(boots);
  h.time = Low32(time);
  h.user_name = std::string(AsText(user));
  h.auth_params = std::string(AsText(auth));
  h.auth_offset = static_cast<size_t>(auth.data() - h.raw.data());
  h.priv_params = std::string(AsText(priv));
}

// Expects the header to exist already and the cursor to run over its raw bytes, just behind the
// version.
void DecodeV3(Reader& r, Message& m) {
  Header& h = *m.header;
  Reader global(r.Expect(0x30, "msgGlobalData"));
  const int64_t id = global.Integer("msgID");
  const int64_t max = global.Integer("msgMaxSize");
  const Reader::Element flags = global.Next();
  if (flags.tag != kOctetString || flags.contents.size() != 1) Malformed("msgFlags");
  const int64_t model = global.Integer("msgSecurityModel");
  h.msg_id = Low32(id);
  h.max_size = Low32(max);
  h.flags = flags.contents[0];
  h.security_model = model;
  // Of the flag combinations only this one is refused; privacy requires authentication.
  if ((h.flags & kFlagPriv) && !(h.flags & kFlagAuth)) Malformed("privacy without authentication");
  DecodeUSM(r.Expect(kOctetString, "msgSecurityParameters"), h);
  if (!(h.flags & kFlagPriv)) {
    DecodeScoped(r, m);
    return;
  }
  // The PDU stays at its default, type 0, until the ciphertext kept here has been deciphered and
  // read.
  h.encrypted = std::string(AsText(r.Expect(kOctetString, "encryptedPDU")));
}

}  // namespace

void WritePDU(asn1::Writer& w, const PDU& pdu) {
  if (pdu.type == kTrapV1) {
    // The bindings go to a writer of their own first, so an error in them is thrown before one in
    // the enterprise OID, although the OID comes first in the message. Nothing has reached w by
    // then.
    asn1::Writer binds;
    WriteVarBinds(binds, pdu.varbinds);
    EncodeOIDContents(pdu.enterprise);  // checked once the bindings have been

    w.Constructed(TagOf(pdu.type), [&] {
      WriteOID(w, pdu.enterprise);
      w.Primitive(TagOf(kIpAddress), pdu.agent_addr);
      WriteInt(w, kInteger, pdu.generic_trap);
      WriteInt(w, kInteger, pdu.specific_trap);
      WriteUint(w, kTimeTicks, pdu.timestamp);
      w.Raw(binds.bytes());
    });
    return;
  }
  w.Constructed(TagOf(pdu.type), [&] {
    WriteInt(w, kInteger, pdu.request_id);
    WriteInt(w, kInteger, pdu.error_status);
    WriteInt(w, kInteger, pdu.error_index);
    WriteVarBinds(w, pdu.varbinds);
  });
}

// Serves plain v3 messages here and takes any reader that stands at a scoped PDU. The message must
// already have its header, which receives the context fields.
void DecodeScoped(Reader& r, Message& m) {
  Reader scoped(r.Expect(0x30, "ScopedPDU"));
  Header& h = *m.header;
  h.context_engine_id = std::string(AsText(scoped.Expect(kOctetString, "contextEngineID")));
  h.context_name = std::string(AsText(scoped.Expect(kOctetString, "contextName")));
  m.pdu = DecodePDU(scoped);
}

}  // namespace detail

using namespace detail;

namespace {

// A size that most encodings of the PDU fit, so the writer rarely grows.
size_t EstimatedSize(const PDU& pdu) {
  // Only a hint: 32 bytes for the outer fields and 16 per binding for tags, lengths and numbers,
  // with two bytes assumed per arc. A low guess costs a reallocation, not a wrong result.
  size_t n = 32;
  for (const VarBind& b : pdu.varbinds)
    n += 16 + b.name.size() * 2 + b.value.bytes.size() + b.value.oid.size() * 2;
  return n;
}

}  // namespace

std::string Header::Level() const {
  // Privacy is tested first because it implies authentication in a decoded message; the other
  // order would report authPriv as authNoPriv.
  if (flags & kFlagPriv) return "authPriv";
  if (flags & kFlagAuth) return "authNoPriv";
  return "noAuthNoPriv";
}

std::string PDUName(uint8_t tag) {
  switch (tag) {
    case kGetRequest:
      return "get";
    case kGetNextRequest:
      return "get-next";
    case kResponse:
      return "response";
    case kSetRequest:
      return "set";
    case kTrapV1:
    case kTrapV2:
      return "trap";
    case kGetBulkRequest:
      return "get-bulk";
    case kInformRequest:
      return "inform";
    case kReport:
      return "report";
    default:
      return fmt::format("pdu 0x{:02x}", tag);
  }
}

std::vector<uint8_t> EncodePDU(const PDU& pdu) {
  asn1::Writer w;
  w.Reserve(EstimatedSize(pdu));
  WritePDU(w, pdu);
  return w.Take();
}

std::vector<uint8_t> EncodeCommunity(int64_t version, std::string_view community, const PDU& pdu) {
  // Refused before any output is made; v3 has no community and needs its own header.
  if (version != 0 && version != 1) throw EncodeError("community messages are v1 or v2c");
  asn1::Writer w;
  w.Reserve(EstimatedSize(pdu) + community.size() + 16);
  w.Constructed(TagOf(0x30), [&] {
    WriteInt(w, kInteger, version);
    w.Primitive(TagOf(kOctetString), AsBytes(community));
    WritePDU(w, pdu);
  });
  return w.Take();
}

Message Decode(std::span<const uint8_t> bytes) {
  Reader outer(bytes);
  Reader r(outer.Expect(0x30, "message"));
  const int64_t version = r.Integer("version");
  Message m;
  m.version = version;
  if (version == 0 || version == 1) {
    // Copied into the message, so the caller's buffer need not outlive the result.
    m.community = std::string(AsText(r.Expect(kOctetString, "community")));
    m.pdu = DecodePDU(r);
    return m;
  }
  if (version == 3) {
    m.header.emplace();
    // Keeps the input whole, including bytes behind the outer element. auth_offset is an index and
    // not a pointer, so it stays right when the message is copied or moved.
    m.header->raw.assign(bytes.begin(), bytes.end());
    // Re-read over the copy so that offsets into raw are valid.
    Reader copy_outer(m.header->raw);
    Reader copy(copy_outer.Expect(0x30, "message"));
    // Read again only to move the cursor past it; the value is already known.
    copy.Integer("version");
    DecodeV3(copy, m);
    return m;
  }
  throw MalformedError("unsupported version " + std::to_string(version));
}

}  // namespace snmp::proto
