#include "netio/slots.h"

#include <poll.h>

namespace netio {

PeerInput PeekPeer(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return {};
  return {(p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0, (p.revents & POLLIN) != 0};
}

void WaitWakeOrPeerGone(Wakeup& wake, int fd, int ms) {
  pollfd fds[2] = {{wake.fd(), POLLIN, 0}, {fd, POLLRDHUP, 0}};
  if (::poll(fds, 2, ms) > 0 && fds[0].revents != 0) wake.Drain();
}

}  // namespace netio
