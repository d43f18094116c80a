/*
 * Pins down the SNMP codec by encoding values, PDUs and whole messages, comparing them with
 * hand-written hex, and decoding bytes back. ResponseWith and V3With build an otherwise
 * well-formed message around one varied part, so that part alone decides the outcome. DecodeDetail
 * turns a MalformedError into its detail text and a success into "", which lets good and bad input
 * share one table. Encoding failures are compared by their exact message, or by type alone for the
 * refused version.
 */
#include "snmp/proto/ber.h"

#include <gtest/gtest.h>

#include "asn1/test_hex.h"

namespace snmp::proto {
namespace {

using asn1::test::Hex;
using namespace std::string_literals;

// Writes the bare value element with no binding or message around it, so that the hex in the
// tables shows just the tag, length and contents.
std::vector<uint8_t> ValueBytes(const Value& v) {
  asn1::Writer w;
  detail::WriteValue(w, v);
  return w.Take();
}

// The decoding failure's detail, or "" when `bytes` decode.
std::string DecodeDetail(const std::vector<uint8_t>& bytes) {
  // An exception of another type is not caught here and fails the calling test, so a matching
  // detail also proves the error's type.
  try {
    Decode(bytes);
    return "";
  } catch (const MalformedError& e) {
    // Checked on each failure that passes through, which keeps what() and detail() in step for all
    // the tables that use this helper.
    EXPECT_EQ(std::string(e.what()), "malformed SNMP packet: " + e.detail());
    return e.detail();
  }
}

TEST(SnmpBer, ValueEncodings) {
  // Integers take the fewest bytes that keep the sign: 128 needs a leading 00 because 80 alone
  // reads as -128. Unsigned types follow the same rule, so 255 is 00 FF and the largest Counter64
  // takes nine bytes. The first two arcs of an OID share one base-128 number: 2.999 gives 2 * 40 +
  // 999 = 1079 = 8 * 128 + 55, written 88 37.
  struct Case {
    Value value;
    const char* hex;
  } cases[] = {
      {Value::Integer(0), "02 01 00"},
      {Value::Integer(127), "02 01 7F"},
      {Value::Integer(128), "02 02 00 80"},
      {Value::Integer(-1), "02 01 FF"},
      {Value::Integer(-128), "02 01 80"},
      {Value::Integer(-129), "02 02 FF 7F"},
      {Value::Unsigned(kCounter32, 0), "41 01 00"},
      {Value::Unsigned(kCounter32, 255), "41 02 00 FF"},
      {Value::Unsigned(kCounter32, 4294967295u), "41 05 00 FF FF FF FF"},
      {Value::Unsigned(kCounter64, ~uint64_t{0}), "46 09 00 FF FF FF FF FF FF FF FF"},
      {Value::ObjectID(OID{}), "06 01 00"},
      {Value::ObjectID(OID{1, 3, 6, 1}), "06 03 2B 06 01"},
      {Value::ObjectID(OID{2, 999, 3}), "06 03 88 37 03"},
      {Value::ObjectID(OID{2, 4294967295u}), "06 05 90 80 80 80 4F"},
      {Value::Tag(kNull), "05 00"},
      {Value::Tag(kEndOfMibView), "82 00"},
      {Value::Octets("\x0a\0\0\x01"s, kIpAddress), "40 04 0A 00 00 01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValueBytes(c.value), Hex(c.hex)) << c.hex;
    // And back, through a binding (the empty OID comes back padded).
    const std::vector<uint8_t> bytes = ValueBytes(c.value);
    // Each encoding in the table is shorter than 128 bytes, so its header is one tag byte and one
    // length byte and the contents start at offset 2.
    Value back = detail::DecodeValue(bytes[0], std::span(bytes).subspan(2));
    // An empty OID is written as the single byte 00, which reads back as 0 * 40 + 0, the arcs 0.0,
    // and so cannot equal the value that went in.
    if (c.value.type == kObjectIdentifier && c.value.oid.empty()) {
      EXPECT_EQ(back.oid, (OID{0, 0}));
    } else {
      EXPECT_EQ(back, c.value) << c.hex;
    }
  }
}

TEST(SnmpBer, EncodingErrors) {
  // A missing second arc counts as 0, which is why the one-arc OID {3} is reported as 3.0.
  struct Case {
    Value value;
    const char* message;
  } cases[] = {
      {Value::ObjectID(OID{3}), "invalid OID 3.0"},
      {Value::ObjectID(OID{1, 40}), "invalid OID 1.40"},
      {Value::Octets("12345", kIpAddress), "IpAddress needs 4 bytes"},
      {Value::Tag(0x47), "unknown value type 0x47"},
  };
  for (const Case& c : cases) {
    try {
      ValueBytes(c.value);
      // Without this a value that encodes without an error would pass the test unnoticed.
      ADD_FAILURE() << c.message;
    } catch (const EncodeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  PDU pdu;
  // The same bad value as in the table, now inside a binding: the message gains the binding's name
  // in front, so a user can tell which one failed.
  pdu.varbinds = {{OID{1, 3, 6, 1, 2, 1, 4, 20, 1, 1, 0}, Value::Octets("12345", kIpAddress)}};
  try {
    EncodePDU(pdu);
    ADD_FAILURE();
  } catch (const EncodeError& e) {
    EXPECT_STREQ(e.what(), "1.3.6.1.2.1.4.20.1.1.0: IpAddress needs 4 bytes");
  }
  // Version 3 messages carry no community string, so the community encoder has to refuse that
  // number.
  EXPECT_THROW(EncodeCommunity(3, "x", PDU{}), EncodeError);
}

TEST(SnmpBer, LengthForms) {
  // The sizes sit on both sides of each change of form: 127 is the last length held in one byte,
  // 128 needs 81 and one length byte, 256 needs 82 and two, and 65536 needs 83 and three.
  for (auto [size, head] : {std::pair<size_t, const char*>{127, "04 7F"},
                            {128, "04 81 80"},
                            {255, "04 81 FF"},
                            {256, "04 82 01 00"},
                            {65536, "04 83 01 00 00"}}) {
    const std::vector<uint8_t> bytes = ValueBytes(Value::Octets(std::string(size, 'a')));
    const std::vector<uint8_t> want = Hex(head);
    // This must stop the test on a mismatch, because std::equal below reads want.size() bytes from
    // `bytes` without a bound of its own.
    ASSERT_EQ(bytes.size(), want.size() + size);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), bytes.begin())) << head;
  }
}

TEST(SnmpBer, V1GetRequestBothWays) {
  PDU pdu;
  pdu.type = kGetRequest;
  pdu.request_id = 1;
  pdu.varbinds = {{OID{1, 3, 6, 1, 2, 1, 1, 1, 0}, Value::Tag(kNull)}};
  // The lengths nest: the binding holds 12 bytes (0C), the binding list 14 (0E), the PDU 9 + 2 +
  // 14 = 25 (19) and the message 3 + 2 + 2 + 25 = 32 (20). In the name, 2B is 1 * 40 + 3.
  const std::vector<uint8_t> want = Hex(
      "30 20 02 01 00 04 00 A0 19 02 01 01 02 01 00 02 01 00 30 0E 30 0C 06 08 2B 06 01 02 01 01 "
      "01 00 05 00");
  EXPECT_EQ(EncodeCommunity(0, "", pdu), want);

  std::vector<uint8_t> trailing = want;
  trailing.push_back(0xFF);  // bytes after the message are ignored
  const Message m = Decode(trailing);
  EXPECT_EQ(m.version, 0);
  EXPECT_EQ(m.community, "");
  EXPECT_FALSE(m.header);
  EXPECT_EQ(m.pdu.type, kGetRequest);
  EXPECT_EQ(m.pdu.request_id, 1);
  ASSERT_EQ(m.pdu.varbinds.size(), 1u);
  EXPECT_EQ(m.pdu.varbinds[0].name.String(), "1.3.6.1.2.1.1.1.0");
  EXPECT_EQ(m.pdu.varbinds[0].value.type, kNull);
}

TEST(SnmpBer, PDUsRoundTrip) {
  PDU bulk;
  bulk.type = kGetBulkRequest;
  bulk.request_id = -5;
  // A get-bulk carries non-repeaters and max-repetitions in the places of error-status and
  // error-index, so this 10 is the repetition count.
  bulk.error_index = 10;
  bulk.varbinds = {{OID{1, 3, 6}, Value::Tag(kNull)}};
  Message m = Decode(EncodeCommunity(1, "public", bulk));
  EXPECT_EQ(m.pdu.error_status, 0);
  EXPECT_EQ(m.pdu.error_index, 10);
  EXPECT_EQ(m.pdu.request_id, -5);
  EXPECT_EQ(m.community, "public");

  PDU trap;
  trap.type = kTrapV1;
  trap.enterprise = OID{1, 3, 6, 1, 4, 1, 99};
  trap.agent_addr = {127, 0, 0, 1};
  trap.generic_trap = 6;
  trap.specific_trap = 3;
  // Above 2147483647, so a timestamp handled as a signed 32-bit number would not survive the round
  // trip.
  trap.timestamp = 4000000000u;
  trap.varbinds = {{OID{1, 3, 6, 1, 2, 1, 1, 5, 0}, Value::Octets("x")}};
  m = Decode(EncodeCommunity(0, "public", trap));
  EXPECT_EQ(m.pdu.enterprise, trap.enterprise);
  EXPECT_EQ(m.pdu.agent_addr, trap.agent_addr);
  EXPECT_EQ(m.pdu.generic_trap, 6);
  EXPECT_EQ(m.pdu.specific_trap, 3);
  EXPECT_EQ(m.pdu.timestamp, 4000000000u);
  EXPECT_EQ(m.pdu.varbinds, trap.varbinds);

  // A binding error in a trap comes before the enterprise's.
  trap.enterprise = OID{7};
  trap.varbinds[0].value = Value::Tag(0x45);
  try {
    EncodePDU(trap);
    ADD_FAILURE();
  } catch (const EncodeError& e) {
    EXPECT_STREQ(e.what(), "1.3.6.1.2.1.1.5.0: unknown value type 0x45");
  }

  // Both trap tags share one name, and a tag without a name falls back to two lowercase hex
  // digits.
  EXPECT_EQ(PDUName(0xA7), "trap");
  EXPECT_EQ(PDUName(0xA4), "trap");
  EXPECT_EQ(PDUName(0xA5), "get-bulk");
  EXPECT_EQ(PDUName(0x30), "pdu 0x30");
  EXPECT_EQ(PDUName(0xA9), "pdu 0xa9");
}

// A v2c response around the given binding-list contents.
std::vector<uint8_t> ResponseWith(const std::string& binds_hex) {
  const std::vector<uint8_t> binds = Hex(binds_hex);
  std::vector<uint8_t> pdu = Hex("02 01 01 02 01 00 02 01 00 30");
  // All three lengths are written as one short-form byte, so the message contents must stay under
  // 128 bytes. The framing takes 18 of them, which leaves at most 109 for the bindings.
  pdu.push_back(static_cast<uint8_t>(binds.size()));
  pdu.insert(pdu.end(), binds.begin(), binds.end());
  std::vector<uint8_t> msg = Hex("02 01 01 04 00 A2");
  msg.push_back(static_cast<uint8_t>(pdu.size()));
  msg.insert(msg.end(), pdu.begin(), pdu.end());
  std::vector<uint8_t> out = {0x30, static_cast<uint8_t>(msg.size())};
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

TEST(SnmpBer, DecodingDetails) {
  // The rows go from the outer framing inwards. Many sit just past a limit: 41 05 01 00 00 00 00
  // is 4294967296, one more than 32 bits hold, and the arc bytes 90 80 80 80 50 are one more than
  // the 4F ending accepted in ValueEncodings. Nine unsigned bytes are refused here because the
  // first is 01 and not the 00 of sign padding.
  struct Case {
    std::vector<uint8_t> bytes;
    const char* detail;
  } cases[] = {
      {Hex("30"), "truncated element"},
      {Hex("30 80 02 01 00"), "bad length"},
      {Hex("30 85 00 00 00 00 01"), "bad length"},
      {Hex("30 82 00"), "bad length"},
      {Hex("30 05 02 01"), "length beyond packet"},
      {Hex("30 83 00 00 03 02 01 00"), "truncated element"},  // long-form length accepted
      {Hex("30 03 02 01 02"), "unsupported version 2"},
      {Hex("30 03 02 01 FF"), "unsupported version -1"},
      {Hex("31 03 02 01 00"), "message: tag 0x31, want 0x30"},
      {ResponseWith("30 05 06 01 00 47 00"), "unknown value tag 0x47"},
      {ResponseWith("02 01 00"), "varbind: tag 0x02, want 0x30"},
      {ResponseWith("30 0A 06 01 00 41 05 01 00 00 00 00"), "32-bit value too large"},
      {ResponseWith("30 0F 06 01 00 02 0A 00 00 00 00 00 00 00 00 00 01"), "integer size"},
      {ResponseWith("30 0E 06 01 00 46 09 01 00 00 00 00 00 00 00 00"), "unsigned size"},
      {ResponseWith("30 04 06 00 05 00"), "empty OID"},
      {ResponseWith("30 05 06 01 81 05 00"), "OID ends inside an arc"},
      {ResponseWith("30 09 06 05 90 80 80 80 50 05 00"), "OID arc too large"},
      {ResponseWith("30 07 06 03 2B 80 06 05 00"), "OID arc with a leading 0x80 byte"},
      {ResponseWith("30 06 06 02 80 2B 05 00"), "OID arc with a leading 0x80 byte"},
      {ResponseWith("30 07 06 01 00 06 02 80 01"), "OID arc with a leading 0x80 byte"},
      {Hex("30 07 02 01 01 04 00 B0 00"), "unknown PDU 0xb0"},
      {Hex("30 12 02 01 00 04 00 A4 0B 06 01 2B 40 06 7F 00 00 01 00 00"), "agent-addr"},
  };
  // A row that decodes after all yields "" and so fails the comparison too.
  for (const Case& c : cases) EXPECT_EQ(DecodeDetail(c.bytes), c.detail) << c.detail;

  // Lenient readings: a non-minimal integer, a long-form length, an unsigned FF.
  Message m = Decode(ResponseWith("30 07 06 01 00 02 02 00 01"));
  EXPECT_EQ(m.pdu.varbinds[0].value.integer, 1);
  m = Decode(ResponseWith("30 06 06 01 00 41 01 FF"));
  // As a signed integer the lone byte FF would be -1; for a counter it has to read as 255.
  EXPECT_EQ(m.pdu.varbinds[0].value, Value::Unsigned(kCounter32, 255));
  m = Decode(ResponseWith("30 07 06 01 00 04 81 01 61"));
  EXPECT_EQ(m.pdu.varbinds[0].value.bytes, "a");
}

// A v1 trap's numbers are 32-bit INTEGERs, and the specific one becomes an arc: anything else
// is no trap rather than a number cut to fit.
TEST(SnmpBer, V1TrapNumbersInRange) {
  PDU trap;
  trap.type = kTrapV1;
  trap.enterprise = ParseOID("1.3.6.1.4.1.9");
  trap.generic_trap = 6;
  // 2147483647 is the last number accepted and 2147483648 the first refused. The larger ones show
  // why the check must come before any narrowing: cut to 32 bits, 0x100000000 would become a
  // valid-looking 0 and 0x7FFFFFFFFF would become -1.
  const struct {
    int64_t generic, specific;
    const char* detail;
  } cases[] = {
      {6, 2147483647, ""},
      {6, 0, ""},
      {6, 0x7FFFFFFFFF, "specific-trap"},
      {6, 2147483648, "specific-trap"},
      {6, -1, "specific-trap"},
      {0x100000000, 1, "generic-trap"},
  };
  for (const auto& c : cases) {
    trap.generic_trap = c.generic;
    trap.specific_trap = c.specific;
    // EncodeCommunity writes the out-of-range numbers as they stand, which is what lets the
    // decoder meet them.
    EXPECT_EQ(DecodeDetail(EncodeCommunity(0, "public", trap)), c.detail) << c.specific;
  }
}

// A v3 message with the given flags byte and an unencrypted scoped PDU (or encrypted bytes).
std::vector<uint8_t> V3With(uint8_t flags, bool encrypted) {
  std::vector<uint8_t> tail = encrypted ? Hex("04 02 AB CD")
                                        : Hex("30 11 04 00 04 00 A0 0B 02 01 07 02 01 00 02 01 00 "
                                              "30 00");
  // Version 3, then the header sequence up to the length of msgFlags. Its length 0D already counts
  // the flags byte and the three bytes of the security model that are appended next, so the pieces
  // must stay in this order and size.
  std::vector<uint8_t> body = Hex("02 01 03 30 0D 02 01 01 02 02 05 DC 04 01");
  body.push_back(flags);
  const std::vector<uint8_t> rest =
      Hex("02 01 03 04 10 30 0E 04 00 02 01 00 02 01 00 04 00 04 00 04 00");
  body.insert(body.end(), rest.begin(), rest.end());
  body.insert(body.end(), tail.begin(), tail.end());
  std::vector<uint8_t> out = {0x30, static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(SnmpBer, V3FlagsDecideWhatIsRead) {
  EXPECT_EQ(DecodeDetail(V3With(0x02, false)), "privacy without authentication");
  // Bit 0x01 asks for authentication and 0x04 for reports, and neither changes how the scoped PDU
  // is read. Decode also accepts 0x01 with empty authentication parameters, since checking the
  // digest is left to Unprotect.
  for (uint8_t flags : {0x00, 0x01, 0x04, 0x05}) {
    const Message m = Decode(V3With(flags, false));
    ASSERT_TRUE(m.header);
    EXPECT_EQ(m.header->flags, flags);
    EXPECT_EQ(m.header->msg_id, 1);
    EXPECT_EQ(m.header->max_size, 1500);
    EXPECT_EQ(m.pdu.request_id, 7);
    EXPECT_TRUE(m.header->encrypted.empty());
  }
  for (uint8_t flags : {0x03, 0x07}) {
    // With the privacy bit 0x02 set, the last element is an octet string that Decode keeps unread
    // in the header until Unprotect decrypts it.
    const Message m = Decode(V3With(flags, true));
    EXPECT_EQ(m.header->encrypted, "\xAB\xCD");
    EXPECT_EQ(m.header->Level(), "authPriv");
  }
  std::vector<uint8_t> bad_flags = V3With(0x00, false);
  // Index 15 is the length byte of msgFlags: 2 bytes of outer header and 13 bytes of body come
  // before it.
  bad_flags[15] = 0x02;  // msgFlags of two bytes
  EXPECT_EQ(DecodeDetail(bad_flags).substr(0, 8), "msgFlags");
}

}  // namespace
}  // namespace snmp::proto
