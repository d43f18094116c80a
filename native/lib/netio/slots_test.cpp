// The slot rule on its own, and what a socket shows of its peer without being read.
#include "netio/slots.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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
  constexpr uint64_t kGrace = 3'000;
  struct Case {
    const char* name;
    std::vector<Holder> holders;
    int victim;  // index, or -1
    uint64_t wait_ms;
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
      {"a proven one that has gone keeps its slot (a request waits unread)",
       {{true, true, 1'000, 1'000}},
       -1,
       0},
      {"a tie goes to the earliest",
       {{false, false, 1'000, 500}, {false, false, 2'000, 500}},
       0,
       0},
  };
  for (const Case& c : cases) {
    const auto choice =
        EvictionCandidate(c.holders.begin(), c.holders.end(), kNow, kGrace, [](const Holder& h) {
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

TEST(SlotRule, TheWaitingRoomServesAProvenNewcomerFirstAndDropsOnesThatWent) {
  // Newcomers in arrival order: a silent one, one whose peer went, one whose request waits.
  int peers[3][2];
  WaitingRoom room;
  for (auto& p : peers) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
    room.Add(TcpSocket(p[0]));
  }
  ::shutdown(peers[1][1], SHUT_WR);
  ASSERT_EQ(::write(peers[2][1], "r", 1), 1);
  auto proven = [](int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  };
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
  EXPECT_EQ(room.Admit(proven, one_slot, take, refuse), 500u);
  EXPECT_EQ(taken, std::vector<int>{peers[2][0]});
  EXPECT_EQ(asked, (std::vector<bool>{true, false}));
  // Every slot held by a proven client: the silent newcomer is refused; the one that went was
  // dropped without a word.
  auto all_proven = [](bool) { return SlotAnswer{SlotAnswer::kRefuse}; };
  EXPECT_EQ(room.Admit(proven, all_proven, take, refuse), 0u);
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(room.empty());
  for (auto& p : peers) ::close(p[1]);
}

}  // namespace
}  // namespace netio
