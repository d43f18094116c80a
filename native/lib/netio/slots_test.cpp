// The slot rule on its own, and what a socket shows of its peer without being read.
#include "netio/slots.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace netio {
namespace {

struct Holder {
  bool proven;
  bool gone;
  uint64_t opened_ms;
  uint64_t last_active_ms;
};

TEST(SlotRule, EvictsAnUnprovenConnectionOnlyPastItsGracePeriod) {
  constexpr uint64_t kNow = 10'000;
  const SlotTimes times{3'000, 1'000};
  struct Case {
    const char* name;
    std::vector<Holder> holders;
    int victim;  // index, or -1
    uint64_t wait_ms;
    bool proven_newcomer = false;
  };
  const Case cases[] = {
      {"every slot proven: refuse", {{true, false, 0, 0}, {true, false, 9'000, 9'000}}, -1, 0},
      {"every unproven one in grace: wait for the first to age out",
       {{false, false, 9'000, 9'900}, {false, false, 8'000, 8'000}, {true, false, 0, 0}},
       -1,
       1'000},
      {"past grace, the one silent longest",
       {{false, false, 5'000, 9'500}, {false, false, 9'000, 9'000}, {false, false, 6'000, 7'000}},
       2,
       0},
      {"grace ends at its boundary", {{false, false, 7'000, 7'000}}, 0, 0},
      {"a gone peer first, even in grace",
       {{false, false, 1'000, 100}, {false, true, 9'999, 9'999}},
       1,
       0},
      {"a proven one that has gone keeps its slot (a request waits unread), but soon frees it",
       {{true, true, 1'000, 1'000}, {true, false, 0, 0}},
       -1,
       kGoneHolderWaitMs},
      {"a tie goes to the earliest",
       {{false, false, 1'000, 500}, {false, false, 2'000, 500}},
       0,
       0},
      // A request waiting in the newcomer's socket ends the window, not the grace.
      {"proven newcomer: every unproven one in its window, wait for the first to leave it",
       {{false, false, 9'500, 9'500}, {false, false, 9'200, 9'900}, {true, false, 0, 0}},
       -1,
       200,
       true},
      {"proven newcomer: past the window, in grace, the one silent longest",
       {{false, false, 9'500, 9'500}, {false, false, 8'000, 9'900}, {false, false, 8'500, 8'600}},
       2,
       0,
       true},
      {"proven newcomer: a gone peer first, even in its window",
       {{false, false, 5'000, 5'000}, {false, true, 9'999, 9'999}},
       1,
       0,
       true},
  };
  for (const Case& c : cases) {
    const auto choice =
        EvictionCandidate(c.holders.begin(), c.holders.end(), kNow, times.For(c.proven_newcomer),
                          [](const Holder& h) {
                            return SlotHolder{h.proven, h.gone, h.opened_ms, h.last_active_ms};
                          });
    const int victim =
        choice.victim == c.holders.end() ? -1 : static_cast<int>(choice.victim - c.holders.begin());
    EXPECT_EQ(victim, c.victim) << c.name;
    EXPECT_EQ(choice.wait_ms, c.wait_ms) << c.name;
  }
}

TEST(SlotRule, PeekPeerSeesWaitingBytesAndAPeerThatWentWithoutReading) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_FALSE(PeekPeer(fds[0]).waiting);
  EXPECT_FALSE(PeekPeer(fds[0]).gone);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_TRUE(PeekPeer(fds[0]).waiting);
  EXPECT_FALSE(PeekPeer(fds[0]).gone);
  ::shutdown(fds[1], SHUT_WR);
  EXPECT_TRUE(PeekPeer(fds[0]).gone);
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 1);  // the byte was still there
  ::close(fds[0]);
  ::close(fds[1]);
}

// A waiter's proof as the servers' walks give it: here one byte, 'p' for a request, 'g' for
// bytes the link layer rejects, anything else for a frame still incomplete.
Proof WalkByte(int fd) {
  char c = 0;
  if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 1) return Proof::kNone;
  return c == 'p' ? Proof::kShown : c == 'g' ? Proof::kRefuted : Proof::kNone;
}

// Whether the room has closed the connection whose peer end is `peer`.
bool ClosedByRoom(int peer) {
  char c;
  const ssize_t n = ::recv(peer, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN);  // a reset when bytes were left unread
}

struct Peer {
  Peer() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~Peer() { ::close(fds[1]); }
  TcpSocket Server() { return TcpSocket(fds[0]); }
  void Send(const char* bytes) { EXPECT_GT(::write(fds[1], bytes, std::strlen(bytes)), 0); }
  int fds[2];
};

TEST(SlotRule, TheWaitingRoomServesAProvenNewcomerFirstAndDropsOnesThatWent) {
  // Newcomers in arrival order: a silent one, one whose peer went, one whose request waits.
  Peer peers[3];
  WaitingRoom room;
  for (Peer& p : peers) room.Add(p.Server(), 0);
  ::shutdown(peers[1].fds[1], SHUT_WR);
  peers[2].Send("p");
  // One free slot: the proven newcomer takes it, the silent one is told to wait.
  int free_slots = 1;
  std::vector<bool> asked;
  std::vector<int> taken;
  auto one_slot = [&](bool newcomer_proven) {
    asked.push_back(newcomer_proven);
    if (free_slots-- > 0) return SlotAnswer{};
    return SlotAnswer{SlotAnswer::kWait, 500};
  };
  auto take = [&](TcpSocket s) { taken.push_back(s.fd()); };
  int refused = 0;
  auto refuse = [&](TcpSocket) { ++refused; };
  EXPECT_EQ(room.Admit(0, WalkByte, one_slot, take, refuse), 500u);
  EXPECT_EQ(taken, std::vector<int>{peers[2].fds[0]});
  EXPECT_EQ(asked, (std::vector<bool>{true, false}));
  // Every slot held by a proven client: the silent newcomer is refused once it has stayed its
  // shortest stay (a slot that frees a moment later is its); the one that went was dropped
  // without a word.
  auto all_proven = [](bool) { return SlotAnswer{SlotAnswer::kRefuse}; };
  constexpr uint64_t kStay = WaitingRoom::kShortestStayMs;
  EXPECT_EQ(room.Admit(kStay - 50, WalkByte, all_proven, take, refuse), 50u);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(room.size(), 1u);
  EXPECT_EQ(room.Admit(kStay, WalkByte, all_proven, take, refuse), 0u);
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(room.empty());
}

// A full room takes newcomers in by pushing out a waiter: one whose bytes the link layer
// rejects at once, else the oldest without proof once it has had the shortest stay; never one
// whose request waits, and not at all while every waiter is proven or in its stay.
TEST(SlotRule, AFullRoomMakesRoomForNewcomersButKeepsItsProvenWaiters) {
  constexpr uint64_t kStay = 50;
  WaitingRoom room(3, kStay);
  auto wait = [](bool) { return SlotAnswer{SlotAnswer::kWait, 1000}; };
  auto take = [](TcpSocket) { ADD_FAILURE() << "no slot is free"; };
  auto refuse = [](TcpSocket) { ADD_FAILURE() << "nobody is refused"; };
  Peer proven, silent, garbage, late, later, last;
  room.Add(proven.Server(), 0);
  room.Add(silent.Server(), 0);
  room.Add(garbage.Server(), 0);
  proven.Send("p");
  garbage.Send("g");
  EXPECT_EQ(room.Vacancies(0), 0u);  // not looked into yet: all in their stay
  room.Admit(0, WalkByte, wait, take, refuse);
  EXPECT_EQ(room.Vacancies(0), 1u);  // the garbage
  EXPECT_EQ(room.NextVacancyMs(0), 0u);
  room.Add(late.Server(), 0);
  room.Admit(0, WalkByte, wait, take, refuse);
  EXPECT_TRUE(ClosedByRoom(garbage.fds[1]));
  EXPECT_EQ(room.size(), 3u);
  // The silent waiters are in their stay; the proven one never gives way.
  EXPECT_EQ(room.Vacancies(kStay - 1), 0u);
  EXPECT_EQ(room.NextVacancyMs(10), kStay - 10);
  EXPECT_EQ(room.Vacancies(kStay), 2u);
  room.Add(later.Server(), kStay);
  room.Admit(kStay, WalkByte, wait, take, refuse);
  EXPECT_TRUE(ClosedByRoom(silent.fds[1]));  // the oldest without proof
  EXPECT_FALSE(ClosedByRoom(proven.fds[1]));
  EXPECT_FALSE(ClosedByRoom(late.fds[1]));
  // A waiter whose request has arrived since the last look is not pushed out for a newcomer:
  // the room looks again first, and with nobody left to give way the newcomer goes.
  late.Send("p");
  room.Add(last.Server(), kStay);
  room.Admit(kStay, WalkByte, wait, take, refuse);
  EXPECT_FALSE(ClosedByRoom(late.fds[1]));
  EXPECT_TRUE(ClosedByRoom(last.fds[1]));
  EXPECT_EQ(room.size(), 3u);
  EXPECT_EQ(room.NextVacancyMs(kStay), kStay);  // `later`, in its stay
}

// A waiter that sent its request and closed holds no place and no priority against waiters
// still there: peers that prove themselves and leave at once cannot fill the room or go ahead
// of a master.
TEST(SlotRule, AWaiterWhosePeerWentAfterItsRequestGivesWay) {
  WaitingRoom room(2, 50);
  Peer left, silent, newcomer, master;
  room.Add(left.Server(), 0);
  room.Add(silent.Server(), 0);
  left.Send("p");
  ::shutdown(left.fds[1], SHUT_WR);
  auto wait = [](bool) { return SlotAnswer{SlotAnswer::kWait, 1000}; };
  auto none = [](TcpSocket) { ADD_FAILURE() << "nobody is served or refused"; };
  room.Admit(0, WalkByte, wait, none, none);
  EXPECT_EQ(room.Vacancies(0), 1u);
  room.Add(newcomer.Server(), 0);
  room.Admit(0, WalkByte, wait, none, none);
  EXPECT_TRUE(ClosedByRoom(left.fds[1]));
  EXPECT_FALSE(ClosedByRoom(silent.fds[1]));
  EXPECT_EQ(room.size(), 2u);
  // With a slot free, a gone waiter's request gives it no priority.
  WaitingRoom order;
  Peer gone_first;
  order.Add(gone_first.Server(), 0);
  order.Add(master.Server(), 0);
  gone_first.Send("p");
  ::shutdown(gone_first.fds[1], SHUT_WR);
  master.Send("p");
  std::vector<bool> asked;
  std::vector<int> taken;
  auto one_slot = [&](bool proven) {
    asked.push_back(proven);
    return asked.size() == 1 ? SlotAnswer{} : SlotAnswer{SlotAnswer::kWait, 1000};
  };
  order.Admit(
      0, WalkByte, one_slot, [&](TcpSocket s) { taken.push_back(s.fd()); }, none);
  EXPECT_EQ(taken, std::vector<int>{master.fds[0]});
  EXPECT_EQ(asked, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace netio
