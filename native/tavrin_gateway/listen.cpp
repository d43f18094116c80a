#include "tavrin_gateway/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "netio/error.h"

namespace tavrin_gateway {

std::string DescribeListenError(const std::string& address, int32_t port, int32_t code) {
  const std::string base = "Could not listen on " + address + ":" + std::to_string(port);
  switch (code) {
    case 10013:
      return base +
             ": the system does not let programs use this port (another program holds it for "
             "itself, or the system keeps it reserved). Choose another port.";
    case 10048:
      return base + ". Another program uses this port. Close that program or choose another port.";
    case 10049:
      return base + ": " + address +
             " is not an address of this PC now. If it is the gateway's own address on the "
             "Trevalinor Lab card, press Start again; otherwise choose another network.";
    default:
      return base + " (error " + std::to_string(code) + "). Another program may use this port.";
  }
}

int32_t ProbeListen(const std::string& address, int32_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  int32_t result = 0;
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      result = netio::WindowsSocketCode(errno);
    }
  }
  ::close(fd);
  return result;
}

}  // namespace tavrin_gateway
