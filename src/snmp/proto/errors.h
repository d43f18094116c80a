// The error types of the SNMP codec. Callers tell the outcomes apart by type: every decoding
// failure is a MalformedError, and received-message protection fails with WrongDigestError or
// DecryptionError. Text parsing (OIDs, values, hex) and encoding fail with the plain types.
#pragma once

#include <stdexcept>
#include <string>

namespace snmp::proto {

// A message that cannot be decoded: "malformed SNMP packet: DETAIL".
class MalformedError : public std::runtime_error {
 public:
  explicit MalformedError(const std::string& detail)
      : std::runtime_error("malformed SNMP packet: " + detail), detail_(detail) {}
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

// A received message whose authentication does not check out: "wrong digest".
class WrongDigestError : public std::runtime_error {
 public:
  WrongDigestError() : std::runtime_error("wrong digest") {}
};

// A received message that cannot be decrypted: "decryption error".
class DecryptionError : public std::runtime_error {
 public:
  DecryptionError() : std::runtime_error("decryption error") {}
};

// A text that is no OID, value or hex bytes of the asked form; what() is the user's sentence.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value or message that cannot be encoded ("invalid OID 3.1", "IpAddress needs 4 bytes").
class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace snmp::proto
