// The exception type of the ISO layers.
#pragma once

#include <stdexcept>
#include <string>

namespace mms::iso {

enum class IsoErrorKind {
  kMalformed,  // the peer's bytes do not decode (bad header, length, tag or value)
  kTooLarge,   // a size limit of ours was exceeded
  kProtocol,   // a well-formed unit that is not allowed in the current state
  kRefused,    // the peer refused the connection (COTP DR, session RF, presentation CPR, AARE)
  kAborted,    // the peer aborted the association
  kClosed,     // the transport connection is gone
  kTimeout,    // the peer did not answer in time
  kUsage,      // the caller asked for something the association's state does not allow
  kOverrun,    // the peer kept sending faster than the reader could take it, for too long
};

// what() says what went wrong in one sentence; the association that raised it is unusable.
class IsoError : public std::runtime_error {
 public:
  IsoError(IsoErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  IsoErrorKind kind() const { return kind_; }

 private:
  IsoErrorKind kind_;
};

}  // namespace mms::iso
