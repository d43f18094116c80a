// ISO 8650 ACSE APDUs: AARQ, AARE, RLRQ, RLRE and ABRT, with the user information carried as
// one EXTERNAL.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "asn1/ber.h"

namespace mms::iso {

// 1.0.9506.2.3, the MMS application context.
extern const asn1::Oid kMmsApplicationContext;

// The addressing an AE gives: AP-title and AE-qualifier in their second forms (object
// identifier and integer), the forms MMS peers use; the first forms are accepted and ignored.
struct AeTitle {
  std::optional<asn1::Oid> ap_title;
  std::optional<int64_t> ae_qualifier;
  std::optional<int64_t> ap_invocation;
  std::optional<int64_t> ae_invocation;

  friend bool operator==(const AeTitle&, const AeTitle&) = default;
};

// The single EXTERNAL of the user information. `value` is the encoded ASN.1 value
// (single-ASN1-type) or the octets (octet-aligned); it points into the decoded bytes.
struct External {
  std::optional<asn1::Oid> direct_reference;
  std::optional<int64_t> indirect_reference;
  std::span<const uint8_t> value;
};

struct Aarq {
  asn1::Oid application_context;
  AeTitle called;
  AeTitle calling;
  bool has_authentication = false;  // a mechanism name or authentication value was present
  std::optional<External> user_information;
};

// Associate-result: accepted, rejected-permanent, rejected-transient.
enum class AssociateResult : int64_t {
  kAccepted = 0,
  kRejectedPermanent = 1,
  kRejectedTransient = 2
};

struct Aare {
  asn1::Oid application_context;
  AssociateResult result = AssociateResult::kAccepted;
  // Result-source-diagnostic: 1 service user, 2 service provider; and its value.
  int diagnostic_source = 1;
  int64_t diagnostic = 0;
  AeTitle responding;
  std::optional<External> user_information;
};

// RLRQ or RLRE.
struct Release {
  std::optional<int64_t> reason;
  std::optional<External> user_information;
};

struct Abrt {
  int64_t source = 0;  // 0 service user, 1 service provider
  std::optional<int64_t> diagnostic;
  std::optional<External> user_information;
};

enum class ApduType { kAarq, kAare, kRlrq, kRlre, kAbrt };

// The type of the APDU that `bytes` begins with. Throws IsoError(kMalformed) for anything else.
ApduType PeekApduType(std::span<const uint8_t> bytes);

// Decoders throw IsoError(kMalformed) for what does not decode and IsoError(kProtocol) for an
// EXTERNAL in the arbitrary encoding. Unknown fields are skipped.
Aarq DecodeAarq(std::span<const uint8_t> bytes);
Aare DecodeAare(std::span<const uint8_t> bytes);
Release DecodeRelease(std::span<const uint8_t> bytes, ApduType type);  // kRlrq or kRlre
Abrt DecodeAbrt(std::span<const uint8_t> bytes);

// Encoders. `user_data` (one encoded value, may be empty) goes into the EXTERNAL with
// `indirect_reference` as its presentation context and the single-ASN1-type encoding.
std::vector<uint8_t> EncodeAarq(const asn1::Oid& application_context, const AeTitle& called,
                                const AeTitle& calling, int64_t indirect_reference,
                                std::span<const uint8_t> user_data);
std::vector<uint8_t> EncodeAare(const asn1::Oid& application_context, AssociateResult result,
                                int diagnostic_source, int64_t diagnostic,
                                const AeTitle& responding, int64_t indirect_reference,
                                std::span<const uint8_t> user_data);
// RLRQ (kRlrq) or RLRE (kRlre) with reason normal (0).
std::vector<uint8_t> EncodeRelease(ApduType type, int64_t indirect_reference,
                                   std::span<const uint8_t> user_data);
std::vector<uint8_t> EncodeAbrt(int64_t source);

}  // namespace mms::iso
