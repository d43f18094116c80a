#include "mms/pdu.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "asn1/test_hex.h"
#include "mms/pdu_samples.h"

namespace mms {
namespace {

using asn1::test::Hex;
using asn1::test::HexText;

TEST(PduCoding, EverySampleRoundTrips) {
  for (const auto& sample : test::PduSamples()) {
    SCOPED_TRACE(sample.name);
    const std::vector<uint8_t> bytes = Encode(sample.pdu);
    Pdu back;
    ASSERT_NO_THROW(back = Decode(bytes)) << HexText(bytes);
    EXPECT_EQ(back, sample.pdu);
    EXPECT_EQ(Encode(back), bytes);
  }
}

TEST(PduCoding, KnownAnswers) {
  struct Case {
    const char* name;
    Pdu pdu;
    const char* hex;
  };
  const Case cases[] = {
      {"read of one domain-specific variable",
       ConfirmedRequest{1, ReadRequest{false, VariableAccess::Variables(
                                                  {ObjectName::Domain("LD0", "MMXU1$MX$TotW")})}},
       "a023 020101 a41e a11c a01a 3018 a016 a114 1a03 4c4430 1a0d 4d4d585531244d5824546f7457"},
      {"initiate request of a client", test::ClientInitiateRequest(),
       "a827 800300fde8 810105 820105 83010a"
       " a417 800101 810305f100 820d036e1c00000000000000e51800"},
      {"identify request", ConfirmedRequest{7, IdentifyRequest{}}, "a005 020107 8200"},
      {"domain names",
       ConfirmedRequest{2, GetNameListRequest{ObjectClass::kDomain, Scope::kVmd, "", std::nullopt}},
       "a00e 020102 a109 a003 800109 a102 8000"},
      {"conclude request", ConcludeRequest{}, "8b00"},
      {"conclude response", ConcludeResponse{}, "8c00"},
      {"access error",
       ConfirmedError{3, std::nullopt,
                      ServiceError{ErrorClass::kAccess, error_code::kObjectNonExistent,
                                   std::nullopt, std::nullopt}},
       "a20a 800103 a205 a003 870102"},
      {"reject", Reject{4, RejectType::kConfirmedRequest, reject_reason::kInvalidArgument},
       "a406 800104 810104"},
      {"write response",
       ConfirmedResponse{
           5, WriteResponse{{DataAccessError::kSuccess, DataAccessError::kObjectValueInvalid}}},
       "a10a 020105 a505 8100 80010b"},
      {"report",
       InformationReport{VariableAccess::List(ObjectName::Vmd("RPT")),
                         {Value::VisibleString("rpt1")}},
       "a311 a00f a105 8003525054 a006 8a0472707431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexText(Encode(c.pdu)), HexText(Hex(c.hex)));
    EXPECT_EQ(Decode(Hex(c.hex)), c.pdu);
  }
}

TEST(PduCoding, PeerFormsThatDecode) {
  // A name list response without moreFollows means more names follow.
  const Pdu names = Decode(Hex("a10c 020101 a107 a005 1a03 4c4430"));
  const auto& response = std::get<ConfirmedResponse>(names);
  const auto& list = std::get<GetNameListResponse>(response.service);
  EXPECT_EQ(list.identifiers, std::vector<std::string>{"LD0"});
  EXPECT_TRUE(list.more_follows);

  // An initiate request with the optional fields of later editions after the CBBs.
  const Pdu initiate =
      Decode(Hex("a81b 810101 820101 a413 800101 810305f100 8203 050000 8302 0000 8400"));
  EXPECT_FALSE(std::get<InitiateRequest>(initiate).local_detail.has_value());

  // A confirmed error with service-specific information.
  const Pdu error = Decode(Hex("a20d 800101 a208 a003 870102 a301 00"));
  EXPECT_EQ(std::get<ConfirmedError>(error).error.error_class, ErrorClass::kAccess);

  // Redundant leading octets in an invoke id.
  EXPECT_EQ(std::get<ConfirmedRequest>(Decode(Hex("a009 0205 0000000001 8200"))).invoke_id, 1u);

  EXPECT_EQ(ServiceName(std::get<ConfirmedRequest>(Decode(Hex("a005 020107 8200"))).service),
            "identify");
  EXPECT_EQ(ServiceName(UnsupportedRequest{72, {}}), "unsupported(72)");
}

TEST(PduCoding, MalformedPdusAreRefused) {
  struct Case {
    const char* name;
    const char* hex;
  };
  const Case cases[] = {
      {"empty", ""},
      {"universal sequence", "3000"},
      {"cancel request", "8501 01"},
      {"invoke id above 32 bits", "a009 0205 0100000000 8200"},
      {"negative invoke id", "a005 0201ff 8200"},
      {"request modifiers", "a007 020101 3000 8200"},
      {"trailing element in request", "a007 020101 8200 0500"},
      {"identify with content", "a006 020101 820100"},
      {"read without access", "a008 020101 a403 8001ff"},
      {"read of an address", "a00e 020101 a409 a107 a005 3003 810100"},
      {"object name of a wrong tag", "a00b 020101 a606 a004 8302 4142"},
      {"gnl object class out of range", "a00e 020101 a109 a003 80010e a102 8000"},
      {"gnl without scope", "a00a 020101 a105 a003 800109"},
      {"write without data", "a00b 020101 a506 a104 8002 4142"},
      {"response of an unknown service", "a106 020101 bf4800"},
      {"response service primitive", "a105 020101 8100"},
      {"write result of a wrong tag", "a107 020101 a502 8200"},
      {"variable address", "a10b 020101 a606 800100 a101 00"},
      {"initiate nesting above Integer8", "a80c 810101 820101 830200ff a400"},
      {"initiate without detail", "a806 810101 820101"},
      {"reject reason out of range", "a403 8c0100"},
      {"reject without reason", "a403 800101"},
      {"error class out of range", "a20a 800101 a205 a003 8d0101"},
      {"unconfirmed status", "a302 a100"},
      {"conclude with content", "8b0100"},
      {"trailing octets after the PDU", "8b00 00"},
      {"huge length", "a084 7fffffff 020101"},
      {"indefinite length", "a080 020101 8200 0000"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(Decode(Hex(c.hex)), asn1::DecodeError) << c.name;
  }
}

// Read response with `depth` structures nested inside each other.
std::vector<uint8_t> DeepReadResponse(int depth) {
  asn1::Writer w;
  std::function<void(int)> nest = [&](int level) {
    if (level == 0) return w.Boolean(asn1::Context(3), true);
    w.Constructed(asn1::Context(2, true), [&] { nest(level - 1); });
  };
  w.Constructed(asn1::Context(1, true), [&] {
    w.Unsigned(asn1::kIntegerTag, 1);
    w.Constructed(asn1::Context(4, true),
                  [&] { w.Constructed(asn1::Context(1, true), [&] { nest(depth); }); });
  });
  return w.Take();
}

TEST(PduCoding, DamagedInputNeverCrashes) {
  // Every cut of every sample is refused with a DecodeError; every one-octet corruption either
  // decodes to something that encodes and decodes again, or is refused.
  for (const auto& sample : test::PduSamples()) {
    SCOPED_TRACE(sample.name);
    const std::vector<uint8_t> bytes = Encode(sample.pdu);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      EXPECT_THROW(Decode({bytes.data(), cut}), asn1::DecodeError) << cut;
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
      for (uint8_t flip : {0x01, 0x20, 0x80, 0xff}) {
        std::vector<uint8_t> damaged = bytes;
        damaged[i] ^= flip;
        try {
          const Pdu pdu = Decode(damaged);
          const std::vector<uint8_t> again = Encode(pdu);
          EXPECT_EQ(Decode(again), pdu);
        } catch (const asn1::DecodeError&) {
        }
      }
    }
  }

  // Values nested up to the limit decode; deeper ones are refused before the stack suffers.
  EXPECT_NO_THROW(Decode(DeepReadResponse(kMaxNesting)));
  EXPECT_THROW(Decode(DeepReadResponse(kMaxNesting + 1)), asn1::DecodeError);
  EXPECT_THROW(Decode(DeepReadResponse(5000)), asn1::DecodeError);
  EXPECT_NO_THROW(Decode(DeepReadResponse(300), 400));
}

TEST(PduCoding, PeekInvokeIdOfDamagedRequests) {
  const std::vector<uint8_t> read = Encode(ConfirmedRequest{
      4711, ReadRequest{false, VariableAccess::Variables({ObjectName::Vmd("x")})}});
  EXPECT_EQ(PeekInvokeId({read.data(), 6}), 4711u);  // cut after the invoke id
  EXPECT_EQ(PeekInvokeId(read), 4711u);
  EXPECT_EQ(PeekInvokeId(Hex("a105 020109 0000")), 9u);
  EXPECT_EQ(PeekInvokeId(Hex("a281ff 800103")), 3u);
  EXPECT_EQ(PeekInvokeId(Hex("a003 0201")), std::nullopt);
  EXPECT_EQ(PeekInvokeId(Hex("a311 a00f")), std::nullopt);
  EXPECT_EQ(PeekInvokeId(Hex("a0")), std::nullopt);
  EXPECT_EQ(PeekInvokeId(Hex("a080 020101")), std::nullopt);
  EXPECT_EQ(PeekInvokeId(Hex("a089 0000")), std::nullopt);
  EXPECT_EQ(PeekInvokeId({}), std::nullopt);
}

}  // namespace
}  // namespace mms
