// Outcome codes of client requests, their texts, and how MMS failures map onto them.
//
// The numbers are part of the workers' output ("(MMS error 5)", {"error": 20}); never renumber.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "mms/pdu.h"
#include "mms/value.h"

namespace mms::client {

enum class ErrorCode : int {
  kOk = 0,
  kNotConnected = 1,      // no association (never made, closed, or lost before the request)
  kAlreadyConnected = 2,  // Connect on an association that is not closed
  kConnectionLost = 3,    // the association ended while the request was outstanding
  kServiceNotSupported = 4,
  kConnectionRejected = 5,  // the association attempt was made and failed (refused, time-out)
  kOutstandingCallLimitReached = 6,
  kInvalidArgument = 10,
  kEnableReportFailedDatasetMismatch = 11,
  kObjectReferenceInvalid = 12,
  kUnexpectedValueReceived = 13,
  kTimeout = 20,
  kAccessDenied = 21,
  kObjectDoesNotExist = 22,
  kObjectExists = 23,
  kObjectAccessUnsupported = 24,
  kTypeInconsistent = 25,
  kTemporarilyUnavailable = 26,
  kObjectUndefined = 27,
  kInvalidAddress = 28,
  kHardwareFault = 29,
  kTypeUnsupported = 30,
  kObjectAttributeInconsistent = 31,
  kObjectValueInvalid = 32,
  kObjectInvalidated = 33,
  kMalformedMessage = 34,  // the peer's answer does not decode or does not fit the request
  kObjectConstraintConflict = 35,
  kServiceNotImplemented = 98,
  kUnknown = 99,  // also: an association attempt that cannot start (address, bind, system)
};

// "ok", "not-connected", ... for the codes above; "unknown-error" for any other number.
std::string_view ErrorText(int code);
inline std::string_view ErrorText(ErrorCode code) { return ErrorText(static_cast<int>(code)); }

// The code for a data access error of a read or write result (kOk for kSuccess, kUnknown for a
// number outside the list).
ErrorCode FromAccessError(DataAccessError error);
// The code for a confirmed error's service error, by class and code.
ErrorCode FromServiceError(const ServiceError& error);
// The code for a Reject of one of our requests.
ErrorCode FromReject(const Reject& reject);

// Every failure of a client request or association attempt. what() is one sentence naming the
// service and the code's text; the MMS detail behind the code, when there was one, is kept.
class ClientError : public std::runtime_error {
 public:
  ClientError(ErrorCode code, const std::string& message,
              std::optional<ServiceError> service_error = std::nullopt,
              std::optional<DataAccessError> access_error = std::nullopt)
      : std::runtime_error(message),
        code_(code),
        service_error_(std::move(service_error)),
        access_error_(access_error) {}

  ErrorCode code() const { return code_; }
  int number() const { return static_cast<int>(code_); }
  // The confirmed error (or Conclude error) the peer answered with.
  const std::optional<ServiceError>& service_error() const { return service_error_; }
  // The data access error of a failed single write.
  std::optional<DataAccessError> access_error() const { return access_error_; }

 private:
  ErrorCode code_;
  std::optional<ServiceError> service_error_;
  std::optional<DataAccessError> access_error_;
};

// The words of a failure for a user's text, beside its number: what() (the service, the code's
// text and what the device did), or the code's text when what() says nothing. Every text that
// shows a client error number shows these with it: "LD1: MMS client error 22 (<words>)",
// "(MMS error 5: <words>)", or an "error_text" beside an "error" number.
// An association attempt's words leave out its "connect to host:port: ", which the texts that
// show them already say.
inline std::string ErrorWords(const ClientError& error) {
  std::string_view what = error.what();
  if (what.starts_with("connect to ")) {
    if (const size_t end = what.find(": "); end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
  }
  return what.empty() ? std::string(ErrorText(error.code())) : std::string(what);
}

}  // namespace mms::client
