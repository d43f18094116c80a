// Which connection gives up its slot when a server's slots are all taken and another peer
// arrives: so that peers that connect and stay silent (or trickle a request byte by byte, or
// reconnect at once when dropped) cannot keep a real client out.
#pragma once

#include <cstdint>
#include <iterator>

namespace netio {

// The slot a newcomer may take over, or `end` when none may be: among the connections for which
// `proven(c)` is false (those that have not yet completed a valid request), the one whose
// `last_active(c)` (a monotonic time) is the oldest; on a tie the earliest in the range. A
// proven connection, an established and active client, is never picked.
template <class It, class Proven, class LastActive>
It EvictionCandidate(It begin, It end, Proven proven, LastActive last_active) {
  It best = end;
  for (It it = begin; it != end; ++it) {
    if (proven(*it)) continue;
    if (best == end || last_active(*it) < last_active(*best)) best = it;
  }
  return best;
}

}  // namespace netio
