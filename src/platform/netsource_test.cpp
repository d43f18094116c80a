#include "platform/netsource.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/test_util.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::InNamespace;

TEST(SourceAddressTest, LoopbackLiteralsAndWhatGivesNothing) {
  EXPECT_EQ(SourceAddress("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(SourceAddress("localhost"), "127.0.0.1") << "a name from the hosts file";
  for (const char* host : {"", "::1", "fe80::1", "::ffff:127.0.0.1", "no such name!"})
    EXPECT_EQ(SourceAddress(host), "") << host;
}

bool Root() { return ::geteuid() == 0 && std::system("command -v ip >/dev/null 2>&1") == 0; }

// Two cards of the test's own, the second with the default route: the route decides.
TEST(SourceAddressTest, TheRouteChoosesTheCard) {
  if (!Root()) GTEST_SKIP() << "needs root and iproute2 for a network namespace";
  const int code = InNamespace([] {
    const char* setup =
        "ip link set lo up && ip link add srcA type veth peer name srcB && "
        "ip link add srcC type veth peer name srcD && "
        "for l in srcA srcB srcC srcD; do ip link set $l up || exit 1; done && "
        "ip addr add 10.1.1.5/24 dev srcA && ip addr add 192.168.5.2/24 dev srcC";
    if (std::system(setup) != 0) return 77;
    if (SourceAddress("10.1.1.9") != "10.1.1.5") return 1;
    if (SourceAddress("192.0.2.1") != "") return 2;  // no route yet
    if (std::system("ip route add default via 192.168.5.1 dev srcC") != 0) return 77;
    if (SourceAddress("192.0.2.1") != "192.168.5.2") return 3;
    if (SourceAddress("10.1.1.200") != "10.1.1.5") return 4;
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no network namespace here";
  EXPECT_EQ(code, 0);
}

// A resolver that never answers: the lookup is given up at the limit.
TEST(SourceAddressTest, ASilentResolverEndsAtTheLimit) {
  if (!Root()) GTEST_SKIP() << "needs root for mount and network namespaces";
  testing::TempFolder dir;
  const std::string conf = dir / "resolv.conf";
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:5 attempts:3\n";
  const int code = InNamespace(
      [&] {
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return 77;
        if (std::system("ip link set lo up") != 0) return 77;
        // Takes the queries and never reads them.
        const int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (dns < 0 || ::bind(dns, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return 77;
        const auto start = std::chrono::steady_clock::now();
        const std::string got = SourceAddress("device.trevalinor-bench.test");
        const auto took = std::chrono::steady_clock::now() - start;
        if (!got.empty()) return 1;
        if (took < 1900ms || took > 2500ms) {
          std::fprintf(stderr, "took %lld ms\n",
                       static_cast<long long>(
                           std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
          return 2;
        }
        // A literal never asks the resolver.
        if (SourceAddress("127.0.0.1") != "127.0.0.1") return 3;
        return 0;
      },
      CLONE_NEWNET | CLONE_NEWNS);
  if (code == 77) GTEST_SKIP() << "no mount or network namespace here";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace platform
