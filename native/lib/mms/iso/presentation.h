// ISO 8823 presentation PPDUs in normal mode with BER as the only transfer syntax: CP, CPA,
// CPR, ARU/ARP and fully-encoded user data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "asn1/ber.h"

namespace mms::iso {

// The context ids our side proposes: ACSE and MMS.
inline constexpr int64_t kAcseContextId = 1;
inline constexpr int64_t kMmsContextId = 3;

// 2.2.1.0.1, 1.0.9506.2.1, 2.1.1.
extern const asn1::Oid kAcseAbstractSyntax;
extern const asn1::Oid kMmsAbstractSyntax;
extern const asn1::Oid kBerTransferSyntax;

// Longest presentation selector, most contexts and user-data values accepted from a peer.
inline constexpr size_t kMaxPresentationSelector = 16;
inline constexpr size_t kMaxContexts = 32;
inline constexpr size_t kMaxPdvs = 16;

struct PresentationContext {
  int64_t id = 0;
  asn1::Oid abstract_syntax;
  std::vector<asn1::Oid> transfer_syntaxes;
};

// One presentation data value. `value` is the encoded ASN.1 value (single-ASN1-type) or the
// octets (octet-aligned); it points into the decoded bytes.
struct Pdv {
  int64_t context_id = 0;
  std::span<const uint8_t> value;
};

enum class ContextResult : int64_t { kAcceptance = 0, kUserRejection = 1, kProviderRejection = 2 };
// Provider reasons of a context result.
inline constexpr int64_t kReasonAbstractSyntaxNotSupported = 2;
inline constexpr int64_t kReasonTransferSyntaxesNotSupported = 3;

struct ContextResultItem {
  ContextResult result = ContextResult::kAcceptance;
  std::optional<asn1::Oid> transfer_syntax;
  std::optional<int64_t> provider_reason;
};

// CP-type (connect) and CPA-PPDU (accept).
struct ConnectPpdu {
  std::vector<uint8_t> calling_selector;
  std::vector<uint8_t> called_selector;
  std::vector<PresentationContext> contexts;
  std::vector<Pdv> user_data;
};

struct AcceptPpdu {
  std::vector<uint8_t> responding_selector;
  std::vector<ContextResultItem> results;
  std::vector<Pdv> user_data;
};

// CPR-PPDU (refusal).
struct RefusePpdu {
  std::vector<uint8_t> responding_selector;
  std::vector<ContextResultItem> results;
  std::optional<int64_t> provider_reason;
  std::vector<Pdv> user_data;
};

// ARU-PPDU (user abort, with user data) or ARP-PPDU (provider abort, with a reason).
struct AbortPpdu {
  bool provider = false;
  std::optional<int64_t> provider_reason;
  std::vector<Pdv> user_data;
};

// Decoders throw IsoError(kMalformed) for anything that does not decode, IsoError(kProtocol)
// for a valid PPDU we do not support (X.410 mode, simply-encoded data, arbitrary encoding) and
// IsoError(kTooLarge) above the limits above.
ConnectPpdu DecodeConnectPpdu(std::span<const uint8_t> bytes);
AcceptPpdu DecodeAcceptPpdu(std::span<const uint8_t> bytes);
RefusePpdu DecodeRefusePpdu(std::span<const uint8_t> bytes);
AbortPpdu DecodeAbortPpdu(std::span<const uint8_t> bytes);
// Fully-encoded data (the user data of the session data, finish and disconnect units).
std::vector<Pdv> DecodeUserData(std::span<const uint8_t> bytes);

// Encoders append to `out`. A `value` is one complete encoded ASN.1 value, sent as
// single-ASN1-type under `context_id`.
void AppendConnectPpdu(std::vector<uint8_t>& out, std::span<const uint8_t> calling_selector,
                       std::span<const uint8_t> called_selector,
                       std::span<const PresentationContext> contexts, int64_t context_id,
                       std::span<const uint8_t> value);
void AppendAcceptPpdu(std::vector<uint8_t>& out, std::span<const uint8_t> responding_selector,
                      std::span<const ContextResultItem> results, int64_t context_id,
                      std::span<const uint8_t> value);
// `value` may be empty (no user data).
void AppendRefusePpdu(std::vector<uint8_t>& out, std::span<const uint8_t> responding_selector,
                      std::span<const ContextResultItem> results,
                      std::optional<int64_t> provider_reason, int64_t context_id,
                      std::span<const uint8_t> value);
// An ARU-PPDU; `value` may be empty.
void AppendAbortPpdu(std::vector<uint8_t>& out, int64_t context_id, std::span<const uint8_t> value);
void AppendUserData(std::vector<uint8_t>& out, int64_t context_id, std::span<const uint8_t> value);

// The answer to each proposed context: acceptance with BER for the ACSE and MMS abstract
// syntaxes when BER is among the transfer syntaxes; provider rejection otherwise.
std::vector<ContextResultItem> AnswerContexts(std::span<const PresentationContext> proposed);

}  // namespace mms::iso
