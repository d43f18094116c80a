#include "netio/slots.h"

#include <poll.h>

#include <vector>

namespace netio {

PeerInput PeekPeer(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return {};
  return {(p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0, (p.revents & POLLIN) != 0};
}

std::vector<PeerInput> WaitingRoom::PeekPeers(const std::deque<TcpSocket>& sockets) {
  std::vector<pollfd> fds;
  fds.reserve(sockets.size());
  for (const TcpSocket& s : sockets) fds.push_back({s.fd(), POLLIN | POLLRDHUP, 0});
  std::vector<PeerInput> inputs(sockets.size());
  if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return inputs;
  for (size_t i = 0; i < fds.size(); ++i) {
    inputs[i].gone = (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    inputs[i].waiting = (fds[i].revents & POLLIN) != 0;
  }
  return inputs;
}

}  // namespace netio
