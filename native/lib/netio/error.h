// The one exception type of the platform layer.
#pragma once

#include <cerrno>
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

// The Windows Sockets code that the workers' user texts and peers key on, for an errno of this
// system (ETIMEDOUT also stands for a wait that expired). 0 stays 0; an errno without a Windows
// counterpart is returned as it is, so the text still names the real failure.
constexpr int WindowsSocketCode(int sys_errno) {
  switch (sys_errno) {
    case ECONNREFUSED:
      return 10061;
    case EADDRNOTAVAIL:
      return 10049;
    case ENETUNREACH:
      return 10051;
    case EHOSTUNREACH:
      return 10065;
    case ETIMEDOUT:
      return 10060;
    case EADDRINUSE:
      return 10048;
    case EACCES:
    case EPERM:
      return 10013;
    case EINVAL:
      return 10022;
    default:
      return sys_errno;
  }
}

}  // namespace netio
