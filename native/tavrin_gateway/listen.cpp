#include "tavrin_gateway/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin_gateway {

namespace {

// strerror_r comes in two forms (the GNU one returns the text, the POSIX one fills the buffer);
// these overloads take whichever the C library declares.
[[maybe_unused]] const char* ErrnoText(const char* text, const char*) { return text; }
[[maybe_unused]] const char* ErrnoText(int rc, const char* buffer) {
  return rc == 0 ? buffer : "Unknown error";
}

// The system's text for an errno; strerror_r, since the servers start on several threads.
std::string SystemText(int sys_errno) {
  char buffer[256] = {};
  return ErrnoText(::strerror_r(sys_errno, buffer, sizeof buffer), buffer);
}

}  // namespace

std::string DescribeListenError(const std::string& address, int32_t port, int sys_errno) {
  const std::string base = "Could not listen on " + address + ":" + std::to_string(port);
  switch (sys_errno) {
    case EACCES:
    case EPERM:
      return base +
             ": the system does not let programs use this port (another program holds it for "
             "itself, or the system keeps it reserved). Choose another port.";
    case EADDRINUSE:
      return base + ". Another program uses this port. Close that program or choose another port.";
    case EADDRNOTAVAIL:
      return base + ": " + address +
             " is not an address of this PC now. If it is the gateway's own address on the "
             "Trevalinor Lab card, press Start again; otherwise choose another network.";
    case 0:
      return base + " (error 0). Another program may use this port.";
    default:
      return base + " (" + SystemText(sys_errno) + "). Another program may use this port.";
  }
}

int ProbeListen(const std::string& address, int32_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  int result = 0;
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      result = errno;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace tavrin_gateway
