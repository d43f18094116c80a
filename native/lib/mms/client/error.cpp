#include "mms/client/error.h"

#include <array>
#include <utility>

namespace mms::client {
namespace {

constexpr std::array<std::pair<ErrorCode, std::string_view>, 29> kErrorTexts{{
    {ErrorCode::kOk, "ok"},
    {ErrorCode::kNotConnected, "not-connected"},
    {ErrorCode::kAlreadyConnected, "already-connected"},
    {ErrorCode::kConnectionLost, "connection-lost"},
    {ErrorCode::kServiceNotSupported, "service-not-supported"},
    {ErrorCode::kConnectionRejected, "connection-rejected"},
    {ErrorCode::kOutstandingCallLimitReached, "outstanding-call-limit-reached"},
    {ErrorCode::kInvalidArgument, "invalid-argument"},
    {ErrorCode::kEnableReportFailedDatasetMismatch, "enable-report-failed-due-to-dataset-mismatch"},
    {ErrorCode::kObjectReferenceInvalid, "object-reference-invalid"},
    {ErrorCode::kUnexpectedValueReceived, "unexpected-value-received"},
    {ErrorCode::kTimeout, "timeout"},
    {ErrorCode::kAccessDenied, "access-denied"},
    {ErrorCode::kObjectDoesNotExist, "object-does-not-exist"},
    {ErrorCode::kObjectExists, "object-exists"},
    {ErrorCode::kObjectAccessUnsupported, "object-access-unsupported"},
    {ErrorCode::kTypeInconsistent, "type-inconsistent"},
    {ErrorCode::kTemporarilyUnavailable, "temporary-unavailable"},
    {ErrorCode::kObjectUndefined, "object-undefined"},
    {ErrorCode::kInvalidAddress, "invalid-address"},
    {ErrorCode::kHardwareFault, "hardware-fault"},
    {ErrorCode::kTypeUnsupported, "type-unsupported"},
    {ErrorCode::kObjectAttributeInconsistent, "object-attribute-inconsistent"},
    {ErrorCode::kObjectValueInvalid, "object-value-invalid"},
    {ErrorCode::kObjectInvalidated, "object-invalidated"},
    {ErrorCode::kMalformedMessage, "malformed-message"},
    {ErrorCode::kObjectConstraintConflict, "object-constraint-conflict"},
    {ErrorCode::kServiceNotImplemented, "service-not-implemented"},
    {ErrorCode::kUnknown, "unknown-error"},
}};

// Data access errors by their number (0..11).
constexpr std::array<ErrorCode, 12> kAccessErrorCodes{
    ErrorCode::kObjectInvalidated,            // object-invalidated
    ErrorCode::kHardwareFault,                // hardware-fault
    ErrorCode::kTemporarilyUnavailable,       // temporarily-unavailable
    ErrorCode::kAccessDenied,                 // object-access-denied
    ErrorCode::kObjectUndefined,              // object-undefined
    ErrorCode::kInvalidAddress,               // invalid-address
    ErrorCode::kTypeUnsupported,              // type-unsupported
    ErrorCode::kTypeInconsistent,             // type-inconsistent
    ErrorCode::kObjectAttributeInconsistent,  // object-attribute-inconsistent
    ErrorCode::kObjectAccessUnsupported,      // object-access-unsupported
    ErrorCode::kObjectDoesNotExist,           // object-non-existent
    ErrorCode::kObjectValueInvalid,           // object-value-invalid
};

}  // namespace

std::string_view ErrorText(int code) {
  for (const auto& [c, text] : kErrorTexts) {
    if (static_cast<int>(c) == code) return text;
  }
  return "unknown-error";
}

ErrorCode FromAccessError(DataAccessError error) {
  const int32_t n = static_cast<int32_t>(error);
  if (error == DataAccessError::kSuccess) return ErrorCode::kOk;
  if (n < 0 || n >= static_cast<int32_t>(kAccessErrorCodes.size())) return ErrorCode::kUnknown;
  return kAccessErrorCodes[static_cast<size_t>(n)];
}

ErrorCode FromServiceError(const ServiceError& error) {
  const int32_t code = error.code;
  switch (error.error_class) {
    case ErrorClass::kAccess:
      switch (code) {
        case error_code::kObjectAccessUnsupported:
          return ErrorCode::kObjectAccessUnsupported;
        case error_code::kObjectNonExistent:
          return ErrorCode::kObjectDoesNotExist;
        case error_code::kObjectInvalidated:
          return ErrorCode::kObjectInvalidated;
        default:  // object-access-denied and "other": the device refused the access
          return ErrorCode::kAccessDenied;
      }
    case ErrorClass::kDefinition:
      switch (code) {
        case error_code::kObjectUndefined:
          return ErrorCode::kObjectUndefined;
        case 2:  // invalid-address
          return ErrorCode::kInvalidAddress;
        case error_code::kTypeUnsupported:
          return ErrorCode::kTypeUnsupported;
        case error_code::kTypeInconsistent:
          return ErrorCode::kTypeInconsistent;
        case error_code::kObjectExists:
          return ErrorCode::kObjectExists;
        case 6:  // object-attribute-inconsistent
          return ErrorCode::kObjectAttributeInconsistent;
        default:
          return ErrorCode::kUnknown;
      }
    case ErrorClass::kResource:
      // Memory, processor or capability unavailable: the device may manage later.
      return ErrorCode::kTemporarilyUnavailable;
    case ErrorClass::kService:
      if (code == error_code::kObjectConstraintConflict) {
        return ErrorCode::kObjectConstraintConflict;
      }
      return ErrorCode::kUnknown;
    case ErrorClass::kVmdState:
      return ErrorCode::kTemporarilyUnavailable;
    default:
      return ErrorCode::kUnknown;
  }
}

ErrorCode FromReject(const Reject& reject) {
  if (reject.type == RejectType::kConfirmedRequest) {
    switch (reject.reason) {
      case reject_reason::kUnrecognizedService:
        return ErrorCode::kServiceNotSupported;
      case reject_reason::kInvalidArgument:
      case reject_reason::kValueOutOfRange:
        return ErrorCode::kInvalidArgument;
      case reject_reason::kMaxServicesOutstandingExceeded:
        return ErrorCode::kOutstandingCallLimitReached;
      default:
        break;
    }
  }
  // The peer could not make sense of what we sent.
  return ErrorCode::kMalformedMessage;
}

}  // namespace mms::client
