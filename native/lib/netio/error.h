// The one exception type of the platform layer.
#pragma once

#include <stdexcept>
#include <string>

namespace netio {

enum class ErrorKind {
  kAddress,  // the text is not an address, or the host name does not resolve
  kBind,     // the local address could not be bound
  kConnect,  // the peer refused or the connection failed while it was being made
  kTimeout,  // the connection was not made in time
  kSystem,   // any other call of the operating system failed
};

// what() is a complete sentence of its own; sys_errno() is the errno behind it (0 when none).
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message, int sys_errno = 0)
      : std::runtime_error(message), kind_(kind), sys_errno_(sys_errno) {}

  ErrorKind kind() const { return kind_; }
  int sys_errno() const { return sys_errno_; }

 private:
  ErrorKind kind_;
  int sys_errno_;
};

}  // namespace netio
