// MMS PDUs (ISO 9506-2) as plain structs, with one encoder and one decoder for all of them.
//
// The subset is what IEC 61850-8-1 clients and servers exchange: Initiate, Conclude, Reject,
// confirmed errors, Identify, GetNameList, Read, Write, GetVariableAccessAttributes,
// GetNamedVariableListAttributes and the InformationReport. (MMS has no abort PDU of its own: an
// abort is the ACSE A-ABORT of the ISO layers.)
//
//   std::vector<uint8_t> bytes = mms::Encode(mms::ConfirmedRequest{7, mms::ReadRequest{...}});
//   mms::Pdu pdu = mms::Decode(bytes);  // throws asn1::DecodeError
//   if (auto* request = std::get_if<mms::ConfirmedRequest>(&pdu)) ...
//
// Decoding is strict: unknown elements inside known PDUs, trailing data and values out of their
// ASN.1 ranges are errors. A confirmed request for a service outside the subset still decodes
// (as UnsupportedRequest, keeping its invoke id) so that a server can reject it properly;
// PeekInvokeId recovers the invoke id of a request that does not decode at all.
//
// Every function here is reentrant and keeps no state; decoded PDUs own all their data (nothing
// points into the input buffer).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "asn1/ber.h"
#include "asn1/writer.h"
#include "mms/data_coding.h"
#include "mms/type_description.h"
#include "mms/value.h"

namespace mms {

// --- names and variable access ---

enum class Scope : uint8_t {
  kVmd = 0,
  kDomain = 1,
  kAssociation = 2,
};

// ObjectName: an item in the VMD, in a domain, or in the association.
struct ObjectName {
  Scope scope = Scope::kVmd;
  std::string domain;  // kDomain only
  std::string item;

  static ObjectName Vmd(std::string item);
  static ObjectName Domain(std::string domain, std::string item);
  static ObjectName Association(std::string item);

  friend bool operator==(const ObjectName&, const ObjectName&) = default;
};

// "domain/item" for domain-specific names, the item alone otherwise.
std::string ObjectNameText(const ObjectName& name);

// One named variable of a list of variables. `alternate_access` holds the content octets of an
// AlternateAccess as received (empty when absent); the stack does not interpret it, so a server
// can refuse such an access.
struct VariableSpec {
  ObjectName name;
  std::vector<uint8_t> alternate_access;

  friend bool operator==(const VariableSpec&, const VariableSpec&) = default;
};

// VariableAccessSpecification: a named variable list when `list_name` is set, otherwise the
// list of variables.
struct VariableAccess {
  std::vector<VariableSpec> variables;
  std::optional<ObjectName> list_name;

  static VariableAccess Variables(std::vector<ObjectName> names);
  static VariableAccess List(ObjectName list_name);

  friend bool operator==(const VariableAccess&, const VariableAccess&) = default;
};

// --- errors ---

enum class ErrorClass : uint8_t {
  kVmdState = 0,
  kApplicationReference = 1,
  kDefinition = 2,
  kResource = 3,
  kService = 4,
  kServicePreempt = 5,
  kTimeResolution = 6,
  kAccess = 7,
  kInitiate = 8,
  kConclude = 9,
  kCancel = 10,
  kFile = 11,
  kOthers = 12,
};

// Common codes within the error classes.
namespace error_code {
inline constexpr int32_t kOther = 0;
// kDefinition
inline constexpr int32_t kObjectUndefined = 1;
inline constexpr int32_t kTypeUnsupported = 3;
inline constexpr int32_t kTypeInconsistent = 4;
inline constexpr int32_t kObjectExists = 5;
// kAccess
inline constexpr int32_t kObjectAccessUnsupported = 1;
inline constexpr int32_t kObjectNonExistent = 2;
inline constexpr int32_t kObjectAccessDenied = 3;
inline constexpr int32_t kObjectInvalidated = 4;
// kResource
inline constexpr int32_t kMemoryUnavailable = 1;
inline constexpr int32_t kCapabilityUnavailable = 4;
// kService
inline constexpr int32_t kPrimitivesOutOfSequence = 1;
inline constexpr int32_t kObjectStateConflict = 2;
inline constexpr int32_t kObjectConstraintConflict = 5;
// kInitiate
inline constexpr int32_t kMaxServicesOutstandingCallingInsufficient = 3;
inline constexpr int32_t kMaxServicesOutstandingCalledInsufficient = 4;
inline constexpr int32_t kServiceCbbInsufficient = 5;
inline constexpr int32_t kParameterCbbInsufficient = 6;
inline constexpr int32_t kNestingLevelInsufficient = 7;
}  // namespace error_code

// ServiceError (serviceSpecificInformation is skipped when decoding and never sent).
struct ServiceError {
  ErrorClass error_class = ErrorClass::kOthers;
  int32_t code = 0;
  std::optional<int32_t> additional_code;
  std::optional<std::string> additional_description;

  friend bool operator==(const ServiceError&, const ServiceError&) = default;
};

// --- confirmed services ---

enum class ObjectClass : uint8_t {
  kNamedVariable = 0,
  kScatteredAccess = 1,
  kNamedVariableList = 2,
  kNamedType = 3,
  kSemaphore = 4,
  kEventCondition = 5,
  kEventAction = 6,
  kEventEnrollment = 7,
  kJournal = 8,
  kDomain = 9,
  kProgramInvocation = 10,
  kOperatorStation = 11,
  kDataExchange = 12,
  kAccessControlList = 13,
};

struct IdentifyRequest {
  friend bool operator==(const IdentifyRequest&, const IdentifyRequest&) = default;
};

// Names of one object class: domains with Scope::kVmd, named variables and named variable
// lists of a domain with Scope::kDomain and `domain`.
struct GetNameListRequest {
  ObjectClass object_class = ObjectClass::kDomain;
  Scope scope = Scope::kVmd;
  std::string domain;  // kDomain only
  std::optional<std::string> continue_after;

  friend bool operator==(const GetNameListRequest&, const GetNameListRequest&) = default;
};

struct ReadRequest {
  bool specification_with_result = false;
  VariableAccess access;

  friend bool operator==(const ReadRequest&, const ReadRequest&) = default;
};

struct WriteRequest {
  VariableAccess access;
  std::vector<Value> data;  // no data-access-error values

  friend bool operator==(const WriteRequest&, const WriteRequest&) = default;
};

// Only the by-name form.
struct GetVariableAccessAttributesRequest {
  ObjectName name;

  friend bool operator==(const GetVariableAccessAttributesRequest&,
                         const GetVariableAccessAttributesRequest&) = default;
};

struct GetNamedVariableListAttributesRequest {
  ObjectName name;

  friend bool operator==(const GetNamedVariableListAttributesRequest&,
                         const GetNamedVariableListAttributesRequest&) = default;
};

// A confirmed service outside the subset: its context tag number (the ConfirmedServiceRequest
// choice, e.g. 72 for FileOpen) and its whole encoding, sent back unchanged by Encode.
struct UnsupportedRequest {
  uint32_t service = 0;
  std::vector<uint8_t> encoded;

  friend bool operator==(const UnsupportedRequest&, const UnsupportedRequest&) = default;
};

using RequestService = std::variant<IdentifyRequest, GetNameListRequest, ReadRequest, WriteRequest,
                                    GetVariableAccessAttributesRequest,
                                    GetNamedVariableListAttributesRequest, UnsupportedRequest>;

struct ConfirmedRequest {
  uint32_t invoke_id = 0;
  RequestService service;

  friend bool operator==(const ConfirmedRequest&, const ConfirmedRequest&) = default;
};

struct IdentifyResponse {
  std::string vendor;
  std::string model;
  std::string revision;
  std::vector<asn1::Oid> abstract_syntaxes;  // optional list; empty when absent

  friend bool operator==(const IdentifyResponse&, const IdentifyResponse&) = default;
};

// `more_follows` is true when the server has further names after the last one listed (the
// client asks again with continue_after = that name). A response without the field means true.
struct GetNameListResponse {
  std::vector<std::string> identifiers;
  bool more_follows = false;

  friend bool operator==(const GetNameListResponse&, const GetNameListResponse&) = default;
};

// One AccessResult per variable: a data-access-error Value for a failure, Data otherwise.
// `access` is present when the request asked for the variable list to come back with the result.
struct ReadResponse {
  std::optional<VariableAccess> access;
  std::vector<Value> results;

  friend bool operator==(const ReadResponse&, const ReadResponse&) = default;
};

// One result per written item: DataAccessError::kSuccess or the failure.
struct WriteResponse {
  std::vector<DataAccessError> results;

  friend bool operator==(const WriteResponse&, const WriteResponse&) = default;
};

struct GetVariableAccessAttributesResponse {
  bool mms_deletable = false;
  TypeSpec type;

  friend bool operator==(const GetVariableAccessAttributesResponse&,
                         const GetVariableAccessAttributesResponse&) = default;
};

struct GetNamedVariableListAttributesResponse {
  bool mms_deletable = false;
  std::vector<VariableSpec> variables;

  friend bool operator==(const GetNamedVariableListAttributesResponse&,
                         const GetNamedVariableListAttributesResponse&) = default;
};

using ResponseService =
    std::variant<IdentifyResponse, GetNameListResponse, ReadResponse, WriteResponse,
                 GetVariableAccessAttributesResponse, GetNamedVariableListAttributesResponse>;

struct ConfirmedResponse {
  uint32_t invoke_id = 0;
  ResponseService service;

  friend bool operator==(const ConfirmedResponse&, const ConfirmedResponse&) = default;
};

struct ConfirmedError {
  uint32_t invoke_id = 0;
  std::optional<uint32_t> modifier_position;
  ServiceError error;

  friend bool operator==(const ConfirmedError&, const ConfirmedError&) = default;
};

// --- unconfirmed ---

// Reports of IEC 61850 use the named variable list form with the vmd-specific name "RPT"; the
// list-of-variables form names each variable.
struct InformationReport {
  VariableAccess access;
  std::vector<Value> results;  // AccessResults, as in ReadResponse

  friend bool operator==(const InformationReport&, const InformationReport&) = default;
};

// --- reject ---

// Which kind of PDU was rejected (the rejectReason CHOICE).
enum class RejectType : uint8_t {
  kConfirmedRequest = 1,
  kConfirmedResponse = 2,
  kConfirmedError = 3,
  kUnconfirmed = 4,
  kPduError = 5,
  kCancelRequest = 6,
  kCancelResponse = 7,
  kCancelError = 8,
  kConcludeRequest = 9,
  kConcludeResponse = 10,
  kConcludeError = 11,
};

namespace reject_reason {
// kConfirmedRequest
inline constexpr int32_t kOther = 0;
inline constexpr int32_t kUnrecognizedService = 1;
inline constexpr int32_t kUnrecognizedModifier = 2;
inline constexpr int32_t kInvalidInvokeId = 3;
inline constexpr int32_t kInvalidArgument = 4;
inline constexpr int32_t kInvalidModifier = 5;
inline constexpr int32_t kMaxServicesOutstandingExceeded = 6;
inline constexpr int32_t kMaxRecursionExceeded = 8;
inline constexpr int32_t kValueOutOfRange = 9;
// kPduError
inline constexpr int32_t kUnknownPduType = 0;
inline constexpr int32_t kInvalidPdu = 1;
inline constexpr int32_t kIllegalAcseMapping = 2;
}  // namespace reject_reason

struct Reject {
  std::optional<uint32_t> invoke_id;
  RejectType type = RejectType::kPduError;
  int32_t reason = 0;

  friend bool operator==(const Reject&, const Reject&) = default;
};

// --- initiate and conclude ---

// Bit numbers of ParameterSupportOptions (the parameter CBBs, 11 bits).
namespace parameter_cbb {
inline constexpr uint32_t kStr1 = 0;
inline constexpr uint32_t kStr2 = 1;
inline constexpr uint32_t kVnam = 2;
inline constexpr uint32_t kValt = 3;
inline constexpr uint32_t kVadr = 4;
inline constexpr uint32_t kVsca = 5;
inline constexpr uint32_t kTpy = 6;
inline constexpr uint32_t kVlis = 7;
inline constexpr uint32_t kReal = 8;
inline constexpr uint32_t kCei = 10;
inline constexpr uint32_t kSize = 11;
}  // namespace parameter_cbb

// Bit numbers of ServiceSupportOptions (93 bits).
namespace service_bit {
inline constexpr uint32_t kStatus = 0;
inline constexpr uint32_t kGetNameList = 1;
inline constexpr uint32_t kIdentify = 2;
inline constexpr uint32_t kRename = 3;
inline constexpr uint32_t kRead = 4;
inline constexpr uint32_t kWrite = 5;
inline constexpr uint32_t kGetVariableAccessAttributes = 6;
inline constexpr uint32_t kDefineNamedVariableList = 11;
inline constexpr uint32_t kGetNamedVariableListAttributes = 12;
inline constexpr uint32_t kDeleteNamedVariableList = 13;
inline constexpr uint32_t kGetDomainAttributes = 37;
inline constexpr uint32_t kObtainFile = 46;
inline constexpr uint32_t kReadJournal = 65;
inline constexpr uint32_t kFileOpen = 72;
inline constexpr uint32_t kFileRead = 73;
inline constexpr uint32_t kFileClose = 74;
inline constexpr uint32_t kFileRename = 75;
inline constexpr uint32_t kFileDelete = 76;
inline constexpr uint32_t kFileDirectory = 77;
inline constexpr uint32_t kInformationReport = 79;
inline constexpr uint32_t kConclude = 83;
inline constexpr uint32_t kCancel = 84;
inline constexpr uint32_t kSize = 93;
}  // namespace service_bit

// Integer fields keep the ranges of their ASN.1 types (Integer32, Integer16, Integer8); the
// decoder refuses values outside them.
struct InitiateRequest {
  std::optional<int32_t> local_detail;  // proposed largest PDU, in octets
  int32_t max_serv_outstanding_calling = 1;
  int32_t max_serv_outstanding_called = 1;
  std::optional<int32_t> data_structure_nesting_level;
  int32_t version = 1;
  asn1::BitString parameter_cbb;
  asn1::BitString services_supported;

  friend bool operator==(const InitiateRequest&, const InitiateRequest&) = default;
};

struct InitiateResponse {
  std::optional<int32_t> local_detail;  // negotiated largest PDU, in octets
  int32_t max_serv_outstanding_calling = 1;
  int32_t max_serv_outstanding_called = 1;
  std::optional<int32_t> data_structure_nesting_level;
  int32_t version = 1;
  asn1::BitString parameter_cbb;
  asn1::BitString services_supported;

  friend bool operator==(const InitiateResponse&, const InitiateResponse&) = default;
};

struct InitiateError {
  ServiceError error;
  friend bool operator==(const InitiateError&, const InitiateError&) = default;
};

struct ConcludeRequest {
  friend bool operator==(const ConcludeRequest&, const ConcludeRequest&) = default;
};
struct ConcludeResponse {
  friend bool operator==(const ConcludeResponse&, const ConcludeResponse&) = default;
};
struct ConcludeError {
  ServiceError error;
  friend bool operator==(const ConcludeError&, const ConcludeError&) = default;
};

using Pdu = std::variant<ConfirmedRequest, ConfirmedResponse, ConfirmedError, InformationReport,
                         Reject, InitiateRequest, InitiateResponse, InitiateError, ConcludeRequest,
                         ConcludeResponse, ConcludeError>;

// Appends the PDU's encoding. Throws ValueError for a PDU that cannot be encoded (a
// data-access-error value in Write data, an array type without an element type).
void Encode(const Pdu& pdu, asn1::Writer& writer);
std::vector<uint8_t> Encode(const Pdu& pdu);

// Decodes exactly one PDU filling all of `bytes`. Throws asn1::DecodeError.
Pdu Decode(std::span<const uint8_t> bytes, int max_nesting = kMaxNesting);

// The invoke id of a confirmed request, response or error whose first octets are intact, even
// when the rest does not decode; nullopt otherwise. Never throws.
std::optional<uint32_t> PeekInvokeId(std::span<const uint8_t> bytes) noexcept;

// The request kind's name for logs: "identify", "getNameList", "read", "write",
// "getVariableAccessAttributes", "getNamedVariableListAttributes" or "unsupported(72)".
std::string ServiceName(const RequestService& service);

}  // namespace mms
