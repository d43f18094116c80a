#include "netio/slots.h"

#include <poll.h>

namespace netio {

PeerInput PeekPeer(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return {};
  return {(p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0, (p.revents & POLLIN) != 0};
}

}  // namespace netio
