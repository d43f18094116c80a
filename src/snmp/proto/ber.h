// SNMP messages in BER: typed values, variable bindings, PDUs and v1, v2c and v3 messages.
//
// Encoding writes definite lengths in their shortest form and minimal integers. Decoding is
// lenient where peers are (non-minimal lengths, integers and OID arcs are accepted) and strict
// about bounds: it never reads past its input, and every failure throws MalformedError with a
// detail naming the element ("varbind: tag 0x02, want 0x30"). All functions are reentrant.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asn1/writer.h"
#include "snmp/proto/errors.h"
#include "snmp/proto/oid.h"

namespace snmp::proto {

// Value tags.
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kObjectIdentifier = 0x06;
inline constexpr uint8_t kIpAddress = 0x40;
inline constexpr uint8_t kCounter32 = 0x41;
inline constexpr uint8_t kGauge32 = 0x42;
inline constexpr uint8_t kTimeTicks = 0x43;
inline constexpr uint8_t kOpaque = 0x44;
inline constexpr uint8_t kCounter64 = 0x46;
inline constexpr uint8_t kNoSuchObject = 0x80;
inline constexpr uint8_t kNoSuchInstance = 0x81;
inline constexpr uint8_t kEndOfMibView = 0x82;

// PDU tags.
inline constexpr uint8_t kGetRequest = 0xA0;
inline constexpr uint8_t kGetNextRequest = 0xA1;
inline constexpr uint8_t kResponse = 0xA2;
inline constexpr uint8_t kSetRequest = 0xA3;
inline constexpr uint8_t kTrapV1 = 0xA4;
inline constexpr uint8_t kGetBulkRequest = 0xA5;
inline constexpr uint8_t kInformRequest = 0xA6;
inline constexpr uint8_t kTrapV2 = 0xA7;
inline constexpr uint8_t kReport = 0xA8;

// msgFlags bits.
inline constexpr uint8_t kFlagAuth = 0x01;
inline constexpr uint8_t kFlagPriv = 0x02;
inline constexpr uint8_t kFlagReportable = 0x04;

// One typed value; only the field of `type` is meaningful (integer for INTEGER, uint for the
// unsigned types, bytes for OCTET STRING, IpAddress and Opaque, oid for OBJECT IDENTIFIER).
struct Value {
  uint8_t type = kNull;
  int64_t integer = 0;
  uint64_t uint = 0;
  std::string bytes;
  OID oid;

  static Value Integer(int64_t v) { return Value{kInteger, v, 0, {}, {}}; }
  static Value Unsigned(uint8_t type, uint64_t v) { return Value{type, 0, v, {}, {}}; }
  static Value Octets(std::string v, uint8_t type = kOctetString) {
    return Value{type, 0, 0, std::move(v), {}};
  }
  static Value ObjectID(OID v) { return Value{kObjectIdentifier, 0, 0, {}, std::move(v)}; }
  static Value Tag(uint8_t type) { return Value{type, 0, 0, {}, {}}; }

  // noSuchObject, noSuchInstance and endOfMibView.
  bool IsException() const { return type >= kNoSuchObject && type <= kEndOfMibView; }
  friend bool operator==(const Value&, const Value&) = default;
};

struct VarBind {
  OID name;
  Value value;
  friend bool operator==(const VarBind&, const VarBind&) = default;
};

// One PDU. A get-bulk carries non-repeaters in error_status and max-repetitions in
// error_index. The v1-trap fields are used only for kTrapV1, which has no request-id, status
// or index.
struct PDU {
  uint8_t type = 0;  // empty until decoded or set
  int32_t request_id = 0;
  int64_t error_status = 0;
  int64_t error_index = 0;
  std::vector<VarBind> varbinds;
  OID enterprise;
  std::array<uint8_t, 4> agent_addr{};
  int64_t generic_trap = 0;
  int64_t specific_trap = 0;
  uint32_t timestamp = 0;
};

// The SNMPv3 header and USM security parameters.
struct Header {
  int32_t msg_id = 0;
  int32_t max_size = 0;
  uint8_t flags = 0;
  int64_t security_model = 3;
  std::string engine_id;
  int32_t boots = 0;
  int32_t time = 0;
  std::string user_name;
  std::string auth_params;
  std::string priv_params;
  std::string context_engine_id;
  std::string context_name;
  std::string encrypted;     // a received scoped PDU still enciphered; emptied by Unprotect
  std::vector<uint8_t> raw;  // the whole message as received
  size_t auth_offset = 0;    // where auth_params' contents lie in raw

  // "authPriv", "authNoPriv" or "noAuthNoPriv" by the flags.
  std::string Level() const;
};

struct Message {
  int64_t version = 0;  // 0 v1, 1 v2c, 3 v3
  std::string community;
  PDU pdu;
  std::optional<Header> header;  // v3 only
};

// "get", "get-next", "response", "set", "trap" (0xA4 and 0xA7), "get-bulk", "inform",
// "report", else "pdu 0x%02x".
std::string PDUName(uint8_t tag);

// The complete PDU element. Throws EncodeError ("invalid OID %s", "IpAddress needs 4 bytes",
// "unknown value type 0x%02x", a binding's error prefixed by its OID).
std::vector<uint8_t> EncodePDU(const PDU& pdu);

// A complete SNMPv1 (version 0) or SNMPv2c (version 1) message. Throws EncodeError, also
// "community messages are v1 or v2c" for another version.
std::vector<uint8_t> EncodeCommunity(int64_t version, std::string_view community, const PDU& pdu);

// Decodes one message; bytes after the outer element are ignored. A v3 message with privacy
// keeps its scoped PDU in header->encrypted until Unprotect. Throws MalformedError.
Message Decode(std::span<const uint8_t> bytes);

namespace detail {

// A cursor over BER bytes; the contents it hands out are views of its input.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  bool empty() const { return data_.empty(); }
  struct Element {
    uint8_t tag;
    std::span<const uint8_t> contents;
  };
  Element Next();
  std::span<const uint8_t> Expect(uint8_t tag, const char* what);
  int64_t Integer(const char* what);
  std::span<const uint8_t> rest() const { return data_; }

 private:
  std::span<const uint8_t> data_;
};

int64_t DecodeInt(std::span<const uint8_t> contents);
uint64_t DecodeUint(std::span<const uint8_t> contents);
OID DecodeOID(std::span<const uint8_t> contents);
void DecodeOIDInto(std::span<const uint8_t> contents, OID& out);
Value DecodeValue(uint8_t tag, std::span<const uint8_t> contents);
void DecodeValueInto(uint8_t tag, std::span<const uint8_t> contents, Value& out);  // `out` fresh
std::vector<uint8_t> EncodeOIDContents(const OID& oid);  // throws EncodeError
// Elements of an OID, an INTEGER and an unsigned number, without temporary buffers.
void WriteOID(asn1::Writer& w, const OID& oid);  // throws EncodeError
void WriteInt(asn1::Writer& w, uint8_t tag, int64_t value);
void WriteUint(asn1::Writer& w, uint8_t tag, uint64_t value);
void WriteValue(asn1::Writer& w, const Value& v);  // throws EncodeError
void WritePDU(asn1::Writer& w, const PDU& pdu);
// Reads a scoped PDU into the message's header and PDU.
void DecodeScoped(Reader& r, Message& m);
asn1::Tag TagOf(uint8_t tag_byte);
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace detail
}  // namespace snmp::proto
