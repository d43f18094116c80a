// Which connection gives up its slot when a server's slots are all taken and another peer
// arrives: so that peers that connect and stay silent (or trickle a request byte by byte, or
// reconnect at once when dropped, or prove themselves and leave at once) cannot keep a real
// client out.
//
// A connection that has not proven itself yet may be evicted by a newcomer that has not proven
// itself either only once it is older than a grace period: without one, silent peers that
// reconnect at once evict each other in a chain that reaches the real client before it had a
// chance to send its first request. A newcomer whose first request already waits in its socket
// goes first, but it too must let a connection have a short window after its connect (shorter
// than the grace): proof gives priority, never an early end of a grace, so a peer that sends a
// request and leaves, again and again, cannot push out a master that takes a moment over its
// first request. A proven connection is never evicted, so neither kind of newcomer starts a
// chain.
//
// A newcomer that cannot be served yet waits, in arrival order, in a waiting room of accepted
// connections: waiting in order is what lets a real client in even when squatters close and
// reconnect just before their grace periods end (their reconnects queue behind it). A crowd of
// idle peers cannot fill the room against a master either: while it is full the server goes on
// accepting, and each newcomer pushes out the oldest waiter without proof that has had a short
// stay, so a master whose first frame follows its connect is seen in the room and goes first.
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
  uint64_t wait_ms = 0;  // with no victim: 0 when every holder is a proven client (refuse the
                         // newcomer), else how long until the first grace period ends or a
                         // slot frees
};

// A proven holder whose peer has gone is not evicted (the answer to its request is still due)
// but frees its slot as soon as that is out: newcomers wait for it rather than being refused,
// so that peers which send a request and leave cannot have every newcomer refused.
inline constexpr uint64_t kGoneHolderWaitMs = 10;

// The rule for a newcomer when every slot is taken. `describe(c)` gives the SlotHolder of a
// connection at `now_ms`; `grace_ms` is how long after its connect an unproven connection keeps
// its slot against this newcomer (SlotTimes::For). The victim is a gone peer if there is one,
// else the unproven connection past that time that was silent for longest (on a tie the
// earliest in the range).
template <class It, class Describe>
SlotChoice<It> EvictionCandidate(It begin, It end, uint64_t now_ms, uint64_t grace_ms,
                                 Describe describe) {
  SlotChoice<It> choice{end, 0};
  uint64_t best_active = 0;
  for (It it = begin; it != end; ++it) {
    const SlotHolder h = describe(*it);
    if (h.proven) {
      if (h.gone) {
        choice.wait_ms =
            choice.wait_ms == 0 ? kGoneHolderWaitMs : std::min(choice.wait_ms, kGoneHolderWaitMs);
      }
      continue;
    }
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

// How long an unproven connection keeps its slot after its connect: against a newcomer without
// proof for the whole grace period, against one whose request already waits for the window
// (never longer than the grace).
struct SlotTimes {
  uint64_t grace_ms = 0;
  uint64_t window_ms = 0;
  uint64_t For(bool newcomer_proven) const {
    return newcomer_proven ? std::min(window_ms, grace_ms) : grace_ms;
  }
};

// The most bytes a server's walk looks at: the first frames a peer sends, however much more
// waits behind them.
inline constexpr size_t kWalkedBytes = 1024;

// What the bytes a peer has sent and nobody has read yet show, walked by the rules of the link
// layer that will read them.
enum class Proof {
  kNone,     // nothing, a frame still incomplete, or whole frames that prove nothing
  kShown,    // a request the server serves (an active client's first request)
  kRefuted,  // bytes the link layer rejects: the connection closes as soon as they are read
};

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

// Accepted connections that wait for a slot, oldest first. While the room is full, a newcomer
// may still come in when a waiter can make room for it: one whose bytes the link layer rejects
// or whose peer has gone, else the oldest one without proof that has stayed at least the
// shortest stay. A waiter whose request waits in its socket is never pushed out for one
// without, unless its peer has gone: a peer that sent its request and closed holds no place
// (nor priority) against a master that is still there. So the room turns over at most once per
// shortest stay and a crowd of N idle peers ahead of a master drains in about N / capacity
// shortest stays, while each waiter has that stay to send its first frame. A waiter is refused
// (every slot held by a proven client) only once it has stayed its shortest stay too: the look
// that finds every slot held may come while one of them is ending (its peer's end of the stream
// still on its way, or a peer that sent its request and is about to leave), and the slot it
// frees a moment later is the waiter's. Used by a server's accept thread only.
class WaitingRoom {
 public:
  static constexpr size_t kCapacity = 256;
  static constexpr uint64_t kShortestStayMs = 200;
  static constexpr uint64_t kNever = UINT64_MAX;
  // The most newcomers a server takes in between two looks at the room.
  static constexpr size_t kAcceptBatch = 64;

  explicit WaitingRoom(size_t capacity = kCapacity, uint64_t shortest_stay_ms = kShortestStayMs)
      : capacity_(std::max<size_t>(capacity, 1)), shortest_stay_ms_(shortest_stay_ms) {}

  bool empty() const { return waiters_.empty(); }
  size_t size() const { return waiters_.size(); }
  // How many newcomers may come in now: free places, else whether a waiter (as of the last
  // look) could give its place up.
  size_t Vacancies(uint64_t now_ms) const;
  // With no vacancy: how long until a waiter may give its place up (kNever: every waiter has
  // proven itself; they are served or refused at the next pass).
  uint64_t NextVacancyMs(uint64_t now_ms) const;
  void Add(TcpSocket socket, uint64_t now_ms) {
    waiters_.push_back(Waiter{std::move(socket), now_ms, Proof::kNone, 0, false});
  }

  // Looks into every waiter (`walk(fd)` reads what waits in a socket with input), drops those
  // that went without a request waiting, pushes waiters out down to the capacity, then serves
  // the room in turn: the first proven waiter whose peer is still there first, else the
  // oldest. `answer(proven)` makes room for it (evicting as the rule says) or says to wait
  // or to refuse; `take(socket)` serves it (it may still close it), `refuse(socket)` closes
  // one (a refusal closes the waiters past their shortest stay; the others wait for it).
  // Returns how long to wait at most before the next pass (0: the room is empty).
  template <class Walk, class Answer, class Take, class Refuse>
  uint64_t Admit(uint64_t now_ms, Walk walk, Answer answer, Take take, Refuse refuse) {
    Look(walk);
    Trim(now_ms);
    while (!waiters_.empty()) {
      auto next = std::find_if(waiters_.begin(), waiters_.end(),
                               [](const Waiter& w) { return w.proof == Proof::kShown && !w.gone; });
      const bool is_proven = next != waiters_.end();
      if (!is_proven) next = waiters_.begin();
      const SlotAnswer a = answer(is_proven);
      if (a.kind == SlotAnswer::kWait) return std::max<uint64_t>(a.wait_ms, 1);
      if (a.kind == SlotAnswer::kRefuse) return RefuseStayed(now_ms, refuse);
      TcpSocket s = std::move(next->socket);
      waiters_.erase(next);
      take(std::move(s));
    }
    return 0;
  }

 private:
  struct Waiter {
    TcpSocket socket;
    uint64_t since_ms;  // accepted
    Proof proof;        // as of the last look
    size_t walked;      // the bytes waiting when it was last walked
    bool gone;          // the peer has closed its side (a request may still wait)
  };

  // Whether a waiter gives its place up to a newcomer of a full room at once.
  static bool Worthless(const Waiter& w) { return w.proof == Proof::kRefuted || w.gone; }
  // Whether a waiter may give its place up to a newcomer of a full room at `now_ms`.
  bool Yields(const Waiter& w, uint64_t now_ms) const {
    return Worthless(w) || (w.proof == Proof::kNone && now_ms >= w.since_ms + shortest_stay_ms_);
  }

  // Refreshes every waiter's proof and drops the ones that went without a request waiting,
  // with one look at the whole room and a walk only through the sockets whose input has grown
  // since their last walk (nobody reads a waiter, so what was walked stays as it was): a room
  // of peers that keep sending costs a walk per arrival, not one per waiter and pass.
  template <class Walk>
  void Look(Walk walk) {
    const std::vector<PeerInput> inputs = PeekPeers(waiters_);
    size_t kept = 0;
    for (size_t i = 0; i < waiters_.size(); ++i) {
      Waiter& w = waiters_[i];
      const size_t waiting = inputs[i].waiting ? BytesWaiting(w.socket.fd()) : 0;
      if (waiting != w.walked) {
        w.proof = waiting > 0 ? walk(w.socket.fd()) : Proof::kNone;
        w.walked = waiting;
      }
      w.gone = inputs[i].gone;
      if (w.gone && w.proof != Proof::kShown) continue;
      if (kept != i) waiters_[kept] = std::move(w);
      ++kept;
    }
    waiters_.resize(kept);
  }
  // Closes the waiters that have stayed their shortest stay; returns how long until the next of
  // the others has (0 when none is left).
  template <class Refuse>
  uint64_t RefuseStayed(uint64_t now_ms, Refuse& refuse) {
    uint64_t next = 0;
    std::deque<Waiter> kept;
    for (Waiter& w : waiters_) {
      const uint64_t due = w.since_ms + shortest_stay_ms_;
      if (now_ms >= due) {
        refuse(std::move(w.socket));
        continue;
      }
      next = next == 0 ? due - now_ms : std::min(next, due - now_ms);
      kept.push_back(std::move(w));
    }
    waiters_ = std::move(kept);
    return next;
  }
  // Pushes waiters out while the room holds more than its capacity (closing them): those the
  // link layer rejects or whose peer has gone, then the oldest without proof past the shortest
  // stay; should every waiter have proven itself or still be in its stay (the look was older
  // than the newcomers let in), the newest without proof, then the newest.
  void Trim(uint64_t now_ms);
  static std::vector<PeerInput> PeekPeers(const std::deque<Waiter>& waiters);
  // The bytes waiting unread, capped at what a walk looks at (more cannot change its result).
  static size_t BytesWaiting(int fd);

  const size_t capacity_;
  const uint64_t shortest_stay_ms_;
  std::deque<Waiter> waiters_;
};

}  // namespace netio
