// Which connection gives up its slot when a server's slots are all taken and another peer
// arrives: so that peers that connect and stay silent (or trickle a request byte by byte, or
// reconnect at once when dropped) cannot keep a real client out.
//
// A connection that has not proven itself yet may be evicted only once it is older than a grace
// period: without one, silent peers that reconnect at once evict each other in a chain that
// reaches the real client before it had a chance to send its first request. While every
// unproven connection is still in its grace period the newcomer is not taken yet: it waits
// (in the listen queue, or held by the accept loop) until a slot frees or the first grace
// period ends. Waiting in arrival order is what lets a real client in even when squatters close
// and reconnect just before their grace periods end: their reconnects queue behind it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "netio/handle_set.h"

namespace netio {

// What the slot rule needs to know of one connection holding a slot.
struct SlotHolder {
  bool proven = false;     // an established, active client: never evicted
  bool gone = false;       // the peer has closed its side or failed: evicted first, even in grace
  uint64_t opened_ms = 0;  // its accept time (monotonic)
  uint64_t last_active_ms = 0;  // when it was last heard from (monotonic)
};

template <class It>
struct SlotChoice {
  It victim;             // the connection whose slot the newcomer takes, or the range's end
  uint64_t wait_ms = 0;  // with no victim: 0 when every holder is proven (refuse the
                         // newcomer), else how long until the first grace period ends
};

// The rule for a newcomer when every slot is taken. `describe(c)` gives the SlotHolder of a
// connection at `now_ms`. The victim is a gone peer if there is one, else the unproven
// connection outside its grace period that was silent for longest (on a tie the earliest in
// the range).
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

// Waits up to `ms` for `wake` (drained here) or for the peer of the connected socket `fd` to
// go; bytes arriving on `fd` do not end the wait.
void WaitWakeOrPeerGone(Wakeup& wake, int fd, int ms);

}  // namespace netio
