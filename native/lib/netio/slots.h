// Which connection gives up its slot when a server's slots are all taken and another peer
// arrives: so that peers that connect and stay silent (or trickle a request byte by byte, or
// reconnect at once when dropped) cannot keep a real client out.
//
// A connection that has not proven itself yet may be evicted by a newcomer that has not proven
// itself either only once it is older than a grace period: without one, silent peers that
// reconnect at once evict each other in a chain that reaches the real client before it had a
// chance to send its first request. While every unproven connection is still in its grace
// period such a newcomer is not taken yet: it waits (in a waiting room of accepted connections,
// later ones in the listen queue) until a slot frees or the first grace period ends. Waiting in
// arrival order is what lets a real client in even when squatters close and reconnect just
// before their grace periods end: their reconnects queue behind it. A newcomer whose first
// request already waits in its socket goes first and may take the slot of any unproven
// connection: it cannot start a chain, since a proven connection is never evicted.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <utility>
#include <vector>

#include "netio/socket.h"

namespace netio {

// What the slot rule needs to know of one connection holding a slot.
struct SlotHolder {
  bool proven = false;     // an established, active client: never evicted
  bool gone = false;       // the peer has closed its side or failed: evicted first, even in grace
  uint64_t opened_ms = 0;  // when it took its slot (monotonic)
  uint64_t last_active_ms = 0;  // when it was last heard from (monotonic)
};

template <class It>
struct SlotChoice {
  It victim;             // the connection whose slot the newcomer takes, or the range's end
  uint64_t wait_ms = 0;  // with no victim: 0 when every holder is proven (refuse the
                         // newcomer), else how long until the first grace period ends
};

// The rule for a newcomer when every slot is taken. `describe(c)` gives the SlotHolder of a
// connection at `now_ms`; `grace_ms` is 0 for a newcomer that has proven itself. The victim is
// a gone peer if there is one, else the unproven connection outside its grace period that was
// silent for longest (on a tie the earliest in the range).
template <class It, class Describe>
SlotChoice<It> EvictionCandidate(It begin, It end, uint64_t now_ms, uint64_t grace_ms,
                                 Describe describe) {
  SlotChoice<It> choice{end, 0};
  uint64_t best_active = 0;
  for (It it = begin; it != end; ++it) {
    const SlotHolder h = describe(*it);
    if (h.proven) continue;
    const uint64_t grace_end = h.opened_ms + grace_ms;
    if (!h.gone && now_ms < grace_end) {
      const uint64_t left = grace_end - now_ms;
      choice.wait_ms = choice.wait_ms == 0 ? left : std::min(choice.wait_ms, left);
      continue;
    }
    const uint64_t active = h.gone ? 0 : h.last_active_ms;
    if (choice.victim == end || active < best_active) {
      choice.victim = it;
      best_active = active;
    }
  }
  if (choice.victim != end) choice.wait_ms = 0;
  return choice;
}

// The input side of a connected socket that another thread reads, seen without reading.
struct PeerInput {
  bool gone = false;     // the peer closed its side or the connection failed
  bool waiting = false;  // bytes (or the end of the stream) wait unread
};
PeerInput PeekPeer(int fd);

// What a server answers for the next newcomer of its waiting room.
struct SlotAnswer {
  enum Kind { kTake, kWait, kRefuse } kind = kTake;
  uint64_t wait_ms = 0;  // kWait: how long at most before asking again
};

// Accepted connections that wait for a slot, oldest first; further ones wait in the listen
// queue. A newcomer is looked into only while it is in the room, so the room is large enough
// for a crowd of squatters ahead of a master. Used by a server's accept thread only.
class WaitingRoom {
 public:
  static constexpr size_t kCapacity = 256;

  bool full() const { return sockets_.size() >= kCapacity; }
  bool empty() const { return sockets_.empty(); }
  void Add(TcpSocket socket) { sockets_.push_back(std::move(socket)); }

  // Serves the room in turn: `proven(fd)` tells a newcomer whose first request waits in its
  // socket (served first); `answer(proven)` makes room for the next newcomer (evicting as the
  // rule says) or says to wait or to refuse; `take(socket)` serves a newcomer (it may still
  // close it), `refuse(socket)` closes one. A newcomer that has gone without a request waiting
  // is dropped. Returns how long to wait at most before the next pass (0: the room is empty).
  template <class Proven, class Answer, class Take, class Refuse>
  uint64_t Admit(Proven proven, Answer answer, Take take, Refuse refuse) {
    Look(proven);
    while (!sockets_.empty()) {
      auto next = std::find(proven_.begin(), proven_.end(), true);
      const bool is_proven = next != proven_.end();
      const size_t index = is_proven ? static_cast<size_t>(next - proven_.begin()) : 0;
      const SlotAnswer a = answer(is_proven);
      if (a.kind == SlotAnswer::kWait) return std::max<uint64_t>(a.wait_ms, 1);
      if (a.kind == SlotAnswer::kRefuse) {
        for (TcpSocket& s : sockets_) refuse(std::move(s));
        sockets_.clear();
        proven_.clear();
        return 0;
      }
      TcpSocket s = std::move(sockets_[index]);
      sockets_.erase(sockets_.begin() + static_cast<std::ptrdiff_t>(index));
      proven_.erase(proven_.begin() + static_cast<std::ptrdiff_t>(index));
      take(std::move(s));
    }
    return 0;
  }

 private:
  // Fills proven_ and drops the newcomers that went without a request waiting, with one look
  // at the whole room and a peek only into the sockets that have input.
  template <class Proven>
  void Look(Proven proven) {
    const std::vector<PeerInput> inputs = PeekPeers(sockets_);
    proven_.assign(sockets_.size(), false);
    size_t kept = 0;
    for (size_t i = 0; i < sockets_.size(); ++i) {
      const bool is_proven = inputs[i].waiting && proven(sockets_[i].fd());
      if (inputs[i].gone && !is_proven) continue;
      if (kept != i) sockets_[kept] = std::move(sockets_[i]);
      proven_[kept++] = is_proven;
    }
    sockets_.resize(kept);
    proven_.resize(kept);
  }
  static std::vector<PeerInput> PeekPeers(const std::deque<TcpSocket>& sockets);

  std::deque<TcpSocket> sockets_;
  std::vector<bool> proven_;  // per socket, as of the last look
};

}  // namespace netio
