#include "portholder/portholder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace portholder {
namespace {

TEST(PickTest, ExactAddressBeatsEveryAddressWhereverItIs) {
  using L = platform::TcpListener;
  std::vector<L> table = {{"0.0.0.0", 102, 1}, {"10.0.0.5", 80, 2}, {"10.0.0.5", 102, 3}};
  EXPECT_EQ(detail::Pick(table, "10.0.0.5", 102)->pid, 3u);
  std::reverse(table.begin(), table.end());
  EXPECT_EQ(detail::Pick(table, "10.0.0.5", 102)->pid, 3u);
  auto any = detail::Pick(table, "10.0.0.9", 102);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->address, "0.0.0.0");
  EXPECT_EQ(any->pid, 1u);
  EXPECT_FALSE(detail::Pick(table, "10.0.0.5", 103));
  EXPECT_FALSE(detail::Pick({{"0.0.0.0", 102, 1}, {"0.0.0.0", 102, 2}}, "1.2.3.4", 80));
  EXPECT_EQ(detail::Pick({{"0.0.0.0", 102, 1}, {"0.0.0.0", 102, 2}}, "1.2.3.4", 102)->pid, 1u);
}

TEST(LabelTest, Forms) {
  EXPECT_EQ((Holder{42, "tavrin_ied", "127.0.0.1"}.Label()), "tavrin_ied (process 42)");
  EXPECT_EQ((Holder{42, "", "127.0.0.1"}.Label()), "the program with process id 42");
}

int Listen(int family, const char* address) {
  int fd = socket(family, SOCK_STREAM, 0);
  if (family == AF_INET) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  } else {
    int only = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &a.sin6_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  }
  listen(fd, 1);
  return fd;
}

int PortOf(int fd) {
  sockaddr_storage s;
  socklen_t len = sizeof s;
  getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  return s.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port)
                                : ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
}

TEST(FindTest, NamesThisProgramAndIgnoresIPv6) {
  int fd = Listen(AF_INET, "127.0.0.1");
  ASSERT_GE(fd, 0);
  auto holder = Find("127.0.0.1", PortOf(fd));
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(holder->address, "127.0.0.1");
  EXPECT_EQ(holder->Label(), "portholder_test (process " + std::to_string(getpid()) + ")");
  EXPECT_FALSE(Find("127.0.0.2", PortOf(fd)));
  close(fd);

  int v6 = Listen(AF_INET6, "::1");
  if (v6 < 0) GTEST_SKIP() << "no IPv6 loopback";
  EXPECT_FALSE(Find("127.0.0.1", PortOf(v6)));
  EXPECT_FALSE(Find("0.0.0.0", PortOf(v6)));
  close(v6);
}

}  // namespace
}  // namespace portholder
