#include "platform/netprobe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "platform/test_util.h"

namespace platform {
namespace {

using testing::InNamespace;

using namespace std::chrono_literals;

// A listening socket on ip, port chosen by the system.
struct Listener {
  int fd = -1;
  int port = 0;
  explicit Listener(const char* ip) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(NetProbeTest, OpenAndClosedPorts) {
  Listener listener("127.50.0.7");
  ASSERT_GE(listener.fd, 0);
  const ProbeResult open = ProbeTCP("", "127.50.0.7", listener.port);
  EXPECT_TRUE(open.open);
  EXPECT_GE(open.ms, 0);
  EXPECT_EQ(std::round(open.ms * 10), open.ms * 10) << "one decimal";
  // From a chosen local address, and with a local text that is no address.
  EXPECT_TRUE(ProbeTCP("127.0.0.9", "127.50.0.7", listener.port).open);
  EXPECT_TRUE(ProbeTCP("this-pc", "127.50.0.7", listener.port).open);

  const int closed_port = listener.port;
  ::close(listener.fd);
  listener.fd = -1;
  const auto start = std::chrono::steady_clock::now();
  const ProbeResult closed = ProbeTCP("", "127.50.0.7", closed_port);
  EXPECT_FALSE(closed.open);
  EXPECT_EQ(closed.ms, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms) << "a refused port fails at once";
  EXPECT_FALSE(ProbeTCP("", "not an address", 102).open);
  EXPECT_FALSE(ProbeTCP("", "127.0.0.1", 0).open);
}

// The standard output of a shell command (through a file: the forked child keeps to system()).
std::string Output(const std::string& cmd) {
  const std::string path = "/tmp/netprobe_" + std::to_string(::getpid()) + ".out";
  if (std::system((cmd + " > " + path + " 2>&1").c_str()) != 0) return "";
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  ::unlink(path.c_str());
  return out.str();
}

// The neighbour states that count, on a veth pair of the test's own, against iproute2's view.
TEST(NetProbeTest, NeighboursOfANamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (std::system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "iproute2 missing";
  const int code = InNamespace([] {
    const char* setup =
        "ip link set lo up && ip link add nbA type veth peer name nbB && ip link set nbA up && "
        "ip link set nbB up && ip addr add 10.231.0.1/24 dev nbA && "
        "ip neigh add 10.231.0.10 lladdr 02:00:00:00:00:0a dev nbA nud permanent && "
        "ip neigh add 10.231.0.11 lladdr 02:00:00:00:00:0b dev nbA nud stale && "
        "ip neigh add 10.231.0.12 lladdr 02:00:00:00:00:0c dev nbA nud reachable && "
        "ip neigh add 10.231.0.13 lladdr 02:00:00:00:00:0d dev nbA nud noarp && "
        "ip neigh add 10.231.0.14 dev nbA nud incomplete && "
        "ip neigh add 10.231.0.15 lladdr 00:00:00:00:00:00 dev nbA nud permanent";
    if (std::system(setup) != 0) return 77;
    const std::set<std::string> got = Neighbours();
    const std::set<std::string> want = {"10.231.0.10", "10.231.0.11", "10.231.0.12", "10.231.0.13"};
    if (got != want) {
      for (const auto& a : got) std::fprintf(stderr, "got %s\n", a.c_str());
      std::fprintf(stderr, "%s", Output("ip -j neigh show").c_str());
      return 1;
    }
    // iproute2's table under the same rules gives the same set.
    const std::string rules =
        "ip -4 -j neigh show nud all | python3 -c \"import json,sys; "
        "ok={'REACHABLE','STALE','DELAY',"
        "'PROBE','PERMANENT','NOARP'}; print(' '.join(sorted(r['dst'] for r in json.load(sys.stdin)"
        " if r.get('lladdr','').strip('0:') and ok & set(r.get('state', [])))))\"";
    std::string joined;
    for (const auto& a : got) joined += (joined.empty() ? "" : " ") + a;
    const std::string theirs = Output(rules);
    if (theirs != joined + "\n") {
      std::fprintf(stderr, "iproute2: %s ours: %s\n", theirs.c_str(), joined.c_str());
      return 2;
    }
    // A host that never answers ARP: the probe gives up after its time-out.
    const auto start = std::chrono::steady_clock::now();
    const ProbeResult silent = ProbeTCP("", "10.231.0.99", 102);
    const auto took = std::chrono::steady_clock::now() - start;
    if (silent.open || took < 450ms || took > 3s) return 3;
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no network namespace here";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace platform
