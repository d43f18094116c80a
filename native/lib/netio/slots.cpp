#include "netio/slots.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace netio {

PeerInput PeekPeer(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return {};
  return {(p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0, (p.revents & POLLIN) != 0};
}

std::vector<PeerInput> WaitingRoom::PeekPeers(const std::deque<Waiter>& waiters) {
  std::vector<pollfd> fds;
  fds.reserve(waiters.size());
  for (const Waiter& w : waiters) fds.push_back({w.socket.fd(), POLLIN | POLLRDHUP, 0});
  std::vector<PeerInput> inputs(waiters.size());
  if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return inputs;
  for (size_t i = 0; i < fds.size(); ++i) {
    inputs[i].gone = (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    inputs[i].waiting = (fds[i].revents & POLLIN) != 0;
  }
  return inputs;
}

size_t WaitingRoom::BytesWaiting(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0 || n <= 0) return 0;
  return std::min<size_t>(static_cast<size_t>(n), kWalkedBytes);
}

size_t WaitingRoom::Vacancies(uint64_t now_ms) const {
  if (waiters_.size() < capacity_) return capacity_ - waiters_.size();
  return static_cast<size_t>(std::count_if(waiters_.begin(), waiters_.end(),
                                           [&](const Waiter& w) { return Yields(w, now_ms); }));
}

uint64_t WaitingRoom::NextVacancyMs(uint64_t now_ms) const {
  if (waiters_.size() < capacity_) return 0;
  uint64_t next = kNever;
  for (const Waiter& w : waiters_) {
    if (Worthless(w)) return 0;
    if (w.proof != Proof::kNone) continue;
    const uint64_t due = w.since_ms + shortest_stay_ms_;
    next = std::min(next, due > now_ms ? due - now_ms : 0);
  }
  return next;
}

void WaitingRoom::Trim(uint64_t now_ms) {
  while (waiters_.size() > capacity_) {
    auto victim = std::find_if(waiters_.begin(), waiters_.end(), Worthless);
    if (victim == waiters_.end()) {
      victim = std::find_if(waiters_.begin(), waiters_.end(),
                            [&](const Waiter& w) { return Yields(w, now_ms); });
    }
    if (victim == waiters_.end()) {
      auto newest = std::find_if(waiters_.rbegin(), waiters_.rend(),
                                 [](const Waiter& w) { return w.proof != Proof::kShown; });
      victim = newest != waiters_.rend() ? std::prev(newest.base()) : std::prev(waiters_.end());
    }
    waiters_.erase(victim);
  }
}

}  // namespace netio
